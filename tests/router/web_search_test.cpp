// The web search executor: its request (body, hash), the reply reading (citations, usage, finish), and
// the call end to end against a fake OpenRouter and a real log, its audit record included.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aux_rig.h"
#include "base/log/log.h"
#include "router/web_search.h"

namespace corvane::router::web_search_test {

using namespace aux_testing;
using web_search::WebSearchResult;
using Results = std::expected<std::vector<WebSearchResult>, RouterError>;

std::string annotated(std::string_view annotations, std::string_view tail = R"("usage":{"cost":0.00012})") {
  std::string out = R"({"id":"gen-9","choices":[{"finish_reason":"stop","message":{"content":"ignored",)"
                    R"("annotations":)" +
                    std::string(annotations) + "}}]";
  if (!tail.empty()) out += "," + std::string(tail);
  return out + "}";
}

constexpr std::string_view kTwoCitations =
    R"([{"type":"url_citation","url_citation":{"url":"https://a.example","title":"A","content":"aaa"}},)"
    R"({"type":"url_citation","url_citation":{"url":"https://b.example"}}])";

TEST(WebSearchRequest, TheQueryIsTrimmedHashedWithItsLabelAndSentInTheFixedBody) {
  EXPECT_EQ(web_search::kSystemPrompt.size(), 196u);
  const auto trimmed = web_search::check_query(" \t\xE2\x80\x83rust async runtimes\n");
  ASSERT_TRUE(trimmed.has_value());
  EXPECT_EQ(*trimmed, "rust async runtimes");
  // BLAKE3("web_search" ‖ 0x00 ‖ "rust async runtimes"), from the reference implementation.
  EXPECT_EQ(hash::to_hex(web_search::request_hash(*trimmed)),
            "5c4b515648d64e5f23c9447cfe0d62a37e3fc628a2017ea23ba55fdf962ba3ec");
  EXPECT_EQ(*web_search::request_body(*trimmed),
            R"({"max_tokens":2048,"messages":[{"content":"You are a web search executor. Call the web_search tool )"
            R"(exactly once with the user's message as the query. Do not answer the query yourself and do not )"
            "write any prose \xE2\x80\x94 only perform the search.\\n"
            R"(","role":"system"},{"content":"rust async runtimes","role":"user"}],"model":"qwen/qwen3.5-9b",)"
            R"("reasoning":{"enabled":false,"exclude":false},"stream":false,"tool_choice":"auto",)"
            R"("tools":[{"parameters":{"engine":"exa"},"type":"openrouter:web_search"}]})");
  for (const std::string_view blank : {"", "  \t\n", "\xE2\x80\x83"}) {
    const auto r = web_search::check_query(blank);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "configuration error: web search query is empty");
  }
}

TEST(WebSearchReply, OnlyUrlCitationsWithAUrlAreResultsAndTheFinishReasonIsSortedOut) {
  const auto reply = web_search::parse_reply(annotated(
      R"([{"type":"url_citation","url_citation":{"url":""}},{"type":"file","url_citation":{"url":"https://x"}},)"
      R"({"type":"url_citation","url_citation":{"url":"https://a.example","title":7}},)"
      R"({"type":"url_citation","url_citation":{"url":"https://a.example","title":"A","content":"c"}}])"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->results, (std::vector<WebSearchResult>{{"https://a.example", "", ""}, {"https://a.example", "A", "c"}}));
  EXPECT_EQ(reply->generation_id, "gen-9");
  EXPECT_EQ(reply->usage.cost_usd_micros, 120u);

  const auto bare = web_search::parse_reply(R"({"object":"chat.completion"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->results.empty());
  EXPECT_EQ(web_search::finish_reason(*bare), events::FinishReason::Stop);
  EXPECT_EQ(bare->usage, CallUsage{});

  struct Case {
    std::string finish;
    std::optional<events::FinishReason> reason;
  };
  const Case cases[] = {{"stop", events::FinishReason::Stop},
                        {"length", events::FinishReason::Length},
                        {"tool_calls", events::FinishReason::ToolCalls},
                        {"content_filter", events::FinishReason::ContentFilter},
                        {"error", std::nullopt}};
  for (const auto& c : cases) {
    const auto r = web_search::parse_reply(R"({"choices":[{"finish_reason":")" + c.finish + R"("}]})");
    ASSERT_TRUE(r.has_value());
    const auto reason = web_search::finish_reason(*r);
    if (c.reason) {
      EXPECT_EQ(reason, *c.reason) << c.finish;
    } else {
      ASSERT_FALSE(reason.has_value());
      EXPECT_EQ(reason.error().message(), "upstream generation failed: web search executor returned finish_reason error");
      EXPECT_TRUE(reason.error().is_retryable());
    }
  }
  const auto not_json = web_search::parse_reply("<html>");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(not_json.error().short_text().rfind("parse: web search response JSON: ", 0), 0u);
  const auto bad_cost = web_search::parse_reply(annotated("[]", R"("usage":{"cost":-1})"));
  ASSERT_FALSE(bad_cost.has_value());
  EXPECT_EQ(bad_cost.error().message(), "parse error: invalid usage.cost");
}

struct WebSearchCall : ::testing::Test {
  AuxRig rig;
  Results search(std::string query) {
    return rig.run<Results>([&]() -> asio::awaitable<Results> {
      auto op = rig.router->web_search(query, "session-1", std::nullopt);
      auto out = co_await std::move(op);
      co_return out;
    });
  }
};

TEST_F(WebSearchCall, ResultsComeBackRecordedAsAModelCallAndAnAudit) {
  rig.fake.on("POST", "/api/v1/chat/completions", FakeReply::json(200, annotated(kTwoCitations)));
  const auto r = search("  rust async runtimes ");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<WebSearchResult>{{"https://a.example", "A", "aaa"}, {"https://b.example", "", ""}}));

  const auto sent = rig.fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, *web_search::request_body("rust async runtimes"));
  const auto rows = rig.rows();
  EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"llm.call.started", "llm.call.completed", "web.search.performed"}));
  const auto started = only<payload::LlmCallStarted>(rows);
  EXPECT_EQ(started.role.view(), "web_search");
  EXPECT_EQ(started.model.view(), "qwen/qwen3.5-9b");
  EXPECT_EQ(started.upstream.view(), "openrouter");
  EXPECT_EQ(started.request_canonical_hash, web_search::request_hash("rust async runtimes"));
  const auto completed = only<payload::LlmCallCompleted>(rows);
  EXPECT_EQ(completed.call_id, started.call_id);
  EXPECT_EQ(completed.cost_usd_micros, 120u);
  EXPECT_EQ(completed.finish_reason, events::FinishReason::Stop);
  const auto audit = only<payload::WebSearchPerformed>(rows);
  EXPECT_EQ(audit.call_id, started.call_id);
  EXPECT_EQ(audit.citations, (std::vector<events::UrlCitation>{{"https://a.example", "A"}, {"https://b.example", ""}}));
  for (const auto& row : rows) EXPECT_EQ(row.actor_id.view(), "session-1");

  const auto again = search("rust async runtimes");
  ASSERT_TRUE(again.has_value());
  std::vector<payload::LlmCallStarted> starts;
  for (const auto& row : rig.rows())
    if (const auto* s = std::get_if<payload::LlmCallStarted>(&row.payload.v)) starts.push_back(*s);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[0].call_id, starts[1].call_id);
  EXPECT_EQ(starts[0].request_canonical_hash, starts[1].request_canonical_hash);
}

TEST_F(WebSearchCall, ABlankQueryTakesNoPermitAndWritesNothing) {
  std::vector<async::SemaphorePermit> held;
  for (std::size_t i = 0; i < Router::kAuxPermits; ++i) {
    auto p = rig.run<std::expected<async::SemaphorePermit, RouterError>>(
        [&]() { return rig.router->acquire_aux_permit(); });
    ASSERT_TRUE(p.has_value());
    held.push_back(std::move(*p));
  }
  const auto r = search(" \n\t ");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "configuration error: web search query is empty");
  EXPECT_TRUE(rig.rows().empty());
  EXPECT_TRUE(rig.fake.requests().empty());
}

TEST_F(WebSearchCall, NothingFoundIsASuccessWithoutAnAuditAndABadFinishIsAFailedCall) {
  rig.fake.on("POST", "/api/v1/chat/completions", FakeReply::json(200, R"({"id":"gen-1","usage":{"cost":0}})"), 1);
  rig.fake.on("POST", "/api/v1/chat/completions",
              FakeReply::json(200, R"({"choices":[{"finish_reason":"error"}],"usage":{"cost":0}})"), 1);
  const auto none = search("q");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"llm.call.started", "llm.call.completed"}));

  const auto bad = search("q");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), RouterError::Kind::GenerationFailed);
  const auto rows = rig.rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[3].kind.view(), "llm.call.failed");
  const auto failed = only<payload::LlmCallFailed>(rows);
  EXPECT_EQ(failed.reason.view(), "upstream generation failed: web search executor returned finish_reason error");
  EXPECT_TRUE(failed.retryable);
  EXPECT_EQ(rows[4].kind.view(), "call.cost.resolution.abandoned");
}

TEST_F(WebSearchCall, ARefusedAuditOnlyWarnsAndTheResultsStillComeBack) {
  rig.fake.on("POST", "/api/v1/chat/completions", FakeReply::json(200, annotated(kTwoCitations)));
  rig.refuse("web.search.performed");
  log::Capture capture;
  const auto r = search("q");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"llm.call.started", "llm.call.completed"}));
  ASSERT_EQ(capture.count("corvane_router", "failed to persist terminal LLM call event"), 1u);
  for (const auto& rec : capture.records())
    if (rec.message == "failed to persist terminal LLM call event") {
      EXPECT_EQ(*rec.field("context"), "web_search.audit");
      EXPECT_EQ(*rec.field("call_id"), std::string(only<payload::LlmCallStarted>(rig.rows()).call_id.view()));
    }
}

TEST_F(WebSearchCall, ThePermitIsHeldUntilTheAuditIsWritten) {
  rig.fake.on("POST", "/api/v1/chat/completions", FakeReply::json(200, annotated(kTwoCitations)));
  // Each search writes three records, the audit last. Handlers run one at a time: once the audit is
  // committed, the search goes on only when its reply handler runs, so until then its permit must be
  // out. The writer's reply can slip in between a look and the next handler, so a search may end unseen;
  // searches are repeated until one is seen in that state.
  bool saw_audit_committed = false;
  for (int attempt = 0; attempt < 50 && !saw_audit_committed; ++attempt) {
    const std::int64_t audit_seq = 3 * (attempt + 1);
    bool finished = false;
    std::optional<Results> result;
    rig.start(
        [&]() -> asio::awaitable<void> {
          auto op = rig.router->web_search("q", "session-1", std::nullopt);
          result.emplace(co_await std::move(op));
        },
        &finished);
    while (!finished) {
      if (rig.writer->head_seq() >= audit_seq) {
        saw_audit_committed = true;
        EXPECT_EQ(rig.router->available_permits(Pool::Aux), Router::kAuxPermits - 1);
      }
      rig.io.restart();
      if (rig.io.poll_one() == 0) std::this_thread::yield();
    }
    ASSERT_TRUE(result->has_value()) << result->error().message();
    EXPECT_EQ(rig.router->available_permits(Pool::Aux), Router::kAuxPermits);
  }
  EXPECT_TRUE(saw_audit_committed);
}

}  // namespace corvane::router::web_search_test

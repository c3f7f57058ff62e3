// WebSearch: the query check before the capability, the refusal without one, failures, the rendering of
// hits byte for byte, cancellation, and one search through the real router against the fake provider.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/async_testkit.h"
#include "base/async/notify.h"
#include "core/router_model_port.h"
#include "router/chat_rig.h"
#include "tools/registry.h"
#include "tools/result_text.h"
#include "tools/web_search.h"

namespace corvane::tools::web_search_test {
namespace {

using corvane_async_testkit::start;
using nlohmann::json;
using result_texts::result_text;
using Found = std::expected<std::vector<core::WebSearchHit>, core::WebSearchError>;

// Answers every query with `answer` and remembers the queries; never answers while `hold` is set.
class FakeSearch final : public core::WebSearchCapability {
 public:
  explicit FakeSearch(Found answer, bool hold = false) : answer_(std::move(answer)), hold_(hold) {}
  asio::awaitable<Found> search(std::string query) const override {
    queries.push_back(std::move(query));
    if (hold_) {
      async::Notify never;
      auto wait = never.wait();
      co_await std::move(wait);
    }
    co_return answer_;
  }
  mutable std::vector<std::string> queries;

 private:
  Found answer_;
  bool hold_;
};


std::string call(json args, std::shared_ptr<const core::WebSearchCapability> search,
                 async::CancellationToken cancel = {}) {
  WebSearch tool;
  core::ToolContext ctx;
  ctx.web_search = std::move(search);
  asio::io_context io;
  std::optional<std::string> out;
  start(io, [&]() -> asio::awaitable<void> {
    auto result = co_await tool.call(std::move(args), ctx, cancel);
    out = result_text(result);
  });
  io.run();
  return out.value_or("unfinished");
}

TEST(WebSearch, QueryIsCheckedFirstThenTheCapability) {
  auto fake = std::make_shared<FakeSearch>(Found{});
  const std::string required = "error: invalid arguments for `WebSearch`: `query` is required";
  for (const json& args : {json::object(), json{{"query", 7}}, json{{"query", "  "}}, json{{"query", nullptr}}}) {
    EXPECT_EQ(call(args, fake), required) << args.dump();
    EXPECT_EQ(call(args, nullptr), required) << args.dump();
  }
  EXPECT_TRUE(fake->queries.empty());
  EXPECT_EQ(call(json{{"query", "rust"}}, nullptr), "failed: web search is not available in this session");
}

TEST(WebSearch, RendersHitsFailuresAndEmptyResults) {
  auto none = std::make_shared<FakeSearch>(Found{});
  EXPECT_EQ(call(json{{"query", "  corvane  docs "}}, none), "ok: No web results for \"corvane  docs\".");
  EXPECT_EQ(none->queries, std::vector<std::string>{"corvane  docs"});

  auto failing = std::make_shared<FakeSearch>(Found(std::unexpected(core::WebSearchError{"network error: down"})));
  EXPECT_EQ(call(json{{"query", "x"}}, failing), "failed: web search failed: network error: down");

  auto two = std::make_shared<FakeSearch>(Found{std::vector<core::WebSearchHit>{
      {"https://a.example/", "Alpha", "  first excerpt \n"}, {"https://b.example/", "", ""}}});
  EXPECT_EQ(call(json{{"query", " two hits "}}, two),
            "ok: Web search results for \"two hits\":\n"
            "\n"
            "1. Alpha\n"
            "   https://a.example/\n"
            "   first excerpt\n"
            "\n"
            "2. \n"
            "   https://b.example/\n");
}

TEST(WebSearch, CancellationDropsTheSearch) {
  auto held = std::make_shared<FakeSearch>(Found{}, /*hold=*/true);
  async::CancellationToken cancel;
  WebSearch tool;
  core::ToolContext ctx;
  ctx.web_search = held;
  asio::io_context io;
  std::optional<std::string> out;
  start(io, [&]() -> asio::awaitable<void> {
    json args = json{{"query", "q"}};
    auto call = tool.call(std::move(args), ctx, cancel);
    auto result = co_await std::move(call);
    out = result_text(result);
  });
  io.poll();
  ASSERT_EQ(held->queries.size(), 1u);
  EXPECT_FALSE(out);
  cancel.cancel();
  io.run();
  EXPECT_EQ(out, "error: tool `WebSearch` cancelled before completion");

  async::CancellationToken already;
  already.cancel();
  EXPECT_EQ(call(json{{"query", "q"}}, held, already), "error: tool `WebSearch` cancelled before completion");
}

TEST(WebSearch, GateSubjectAndSchema) {
  WebSearch tool;
  auto summary = [&](json args) {
    auto subject = tool.gate_subject(args);
    auto* d = std::get_if<core::GateSubject::Described>(&subject.value);
    EXPECT_TRUE(d && !d->shell);
    return d ? d->summary : std::string();
  };
  EXPECT_EQ(summary(json{{"query", "  rust async  "}}), "search the web for: rust async");
  EXPECT_EQ(summary(json{{"query", " "}}), "search the web");
  EXPECT_EQ(summary(json::object()), "search the web");
  EXPECT_EQ(tool.input_schema().dump(),
            R"({"properties":{"query":{"description":"What to search the web for.","type":"string"}},)"
            R"("required":["query"],"type":"object"})");
  EXPECT_FALSE(registry::is_pending("WebSearch"));
  EXPECT_NE(ToolRegistry::with_defaults(EgressPolicy()).find("WebSearch"), nullptr);
}

TEST(WebSearch, SearchesThroughTheRouter) {
  router::chat_testing::ChatRig rig;
  std::shared_ptr<router::Router> shared{rig.router.get(), [](router::Router*) {}};
  rig.fake.on("POST", "/api/v1/chat/completions",
              testkit::FakeReply::json(
                  200, R"({"id":"gen-9","choices":[{"finish_reason":"stop","message":{"content":"x",)"
                       R"("annotations":[{"type":"url_citation","url_citation":{"url":"https://a.example",)"
                       R"("title":"A","content":" aaa "}}]}}],"usage":{"cost":0}})"));
  WebSearch tool;
  core::ToolContext ctx;
  ctx.web_search = std::make_shared<core::RouterWebSearch>("s1", shared, std::nullopt);
  std::optional<std::string> out;
  rig.run([&]() -> asio::awaitable<void> {
    json args = json{{"query", " corvane "}};
    auto call = tool.call(std::move(args), ctx, async::CancellationToken());
    auto result = co_await std::move(call);
    out = result_text(result);
  });
  EXPECT_EQ(out, "ok: Web search results for \"corvane\":\n\n1. A\n   https://a.example\n   aaa\n");
  const auto requests = rig.fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("corvane"), std::string::npos);
}

}  // namespace
}  // namespace corvane::tools::web_search_test

// The chat call up to the stream: what each upstream is sent, the plan's 401 refresh and resend, the
// Kimi/MiniMax reply check, the plan model traits, and the hooks told of the outcome.
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "chat_rig.h"
#include "print.h"
#include "router/anthropic_messages_body.h"
#include "router/canonical_request.h"
#include "router/chat_body.h"
#include "router/cookie_jar.h"
#include "router/kimi_chat_body.h"
#include "router/responses_body.h"
#include "router/upstream_http.h"
#include "settings/plans/plan_auth_error.h"

namespace corvane_chat_call_test {

using namespace corvane::router;
using namespace corvane::router::chat_testing;
using corvane::settings::RequestTraits;
using Lines = std::vector<std::string>;

const std::string kOr = R"({"id":"gen-1","choices":[{"delta":{"content":"hi"}}],"usage":{"cost":0.1}})";
const std::string kResp = R"({"type":"response.completed"})";
const std::string kMm = R"({"type":"message_stop"})";

// The chat sends only: a plan catalog fetch may come first.
std::vector<FakeRequest> posts(ChatRig& rig) {
  std::vector<FakeRequest> out;
  for (auto& r : rig.fake.requests()) {
    if (r.method == "POST") out.push_back(std::move(r));
  }
  return out;
}

FakeReply stream_of(std::vector<std::string> data) {
  FakeReply r = FakeReply::sse(data);
  r.content_type = "text/event-stream";
  return r;
}

FakeReply good_stream(EndpointKind kind) {
  switch (kind) {
    case EndpointKind::OpenAiPlan:
    case EndpointKind::XaiPlan:
      return stream_of({kResp});
    case EndpointKind::MinimaxPlan:
      return stream_of({kMm});
    default:
      return stream_of({kOr, "[DONE]"});
  }
}

std::string path_of(EndpointKind kind) {
  if (kind == EndpointKind::OpenRouter) return "/api/v1/chat/completions";
  return chat_path(*corvane::settings::plan_of(kind));
}

std::string expected_body(EndpointKind kind, const ModelBinding& b, const ChatRequest& r, RequestTraits traits = {}) {
  std::expected<std::string, RouterError> body;
  switch (kind) {
    case EndpointKind::OpenRouter:
      body = chat::openrouter_body(b, r, false);
      break;
    case EndpointKind::OpenAiPlan:
    case EndpointKind::XaiPlan:
      body = responses::build_request(kind, b, r, traits);
      break;
    case EndpointKind::KimiPlan:
      body = kimi_chat::build_request(b.model, r);
      break;
    case EndpointKind::MinimaxPlan:
      body = anthropic_messages::build_request(b.model, r);
      break;
  }
  EXPECT_TRUE(body.has_value());
  return body.value_or("");
}

TEST(ChatCall, EachUpstreamGetsItsBodyHeadersAndStartedRecord) {
  const EndpointKind kinds[] = {EndpointKind::OpenRouter, EndpointKind::OpenAiPlan, EndpointKind::XaiPlan,
                                EndpointKind::KimiPlan, EndpointKind::MinimaxPlan};
  for (EndpointKind kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    ChatRig rig;
    // A Cloudflare cookie of the ChatGPT host: only the ChatGPT request may carry it.
    const std::string_view cookie[] = {"__cf_bm=abc; Path=/; Domain=chatgpt.com; Secure"};
    rig.router->plan_cookie_jar()->store(cookie, "https://chatgpt.com/backend-api/codex/responses");
    rig.fake.on("POST", path_of(kind), good_stream(kind));
    const ModelBinding b = bind(kind, "m-1", "up-1");
    auto read = rig.stream(b);
    ASSERT_FALSE(read.refused) << read.refused->message();

    auto requests = posts(rig);
    ASSERT_FALSE(requests.empty());
    const FakeRequest& sent = requests.front();
    EXPECT_EQ(sent.path, path_of(kind));
    EXPECT_EQ(sent.body, expected_body(kind, b, simple_request()));
    EXPECT_EQ(sent.header("Authorization"), kind == EndpointKind::OpenRouter ? "Bearer sk-or-test" : "Bearer tok-1");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    const bool plain_plan = kind == EndpointKind::XaiPlan || kind == EndpointKind::KimiPlan || kind == EndpointKind::MinimaxPlan;
    EXPECT_EQ(sent.header("User-Agent") == "brisklode/1.2.3", plain_plan);
    const bool chatgpt = kind == EndpointKind::OpenAiPlan;
    EXPECT_EQ(sent.header("session-id").has_value(), chatgpt);
    EXPECT_EQ(sent.header("originator").has_value(), chatgpt);
    EXPECT_FALSE(sent.header("ChatGPT-Account-Id").has_value());
    EXPECT_EQ(sent.header("Cookie").has_value(), chatgpt);
    if (chatgpt) {
      EXPECT_EQ(sent.header("session-id"),
                corvane::uuid_v5(corvane::uuid_namespace::kOid, "session-1").to_string());
      EXPECT_EQ(sent.header("originator"), "brisklode");
      EXPECT_EQ(sent.header("Cookie"), "__cf_bm=abc");
    }

    auto started = rig.first<corvane::events::payload::LlmCallStarted>();
    ASSERT_TRUE(started);
    EXPECT_EQ(std::string_view(started->role), "orchestrator");
    EXPECT_EQ(std::string_view(started->model), "m-1");
    EXPECT_EQ(std::string_view(started->upstream), "up-1");
    EXPECT_EQ(started->kind, chat::event_endpoint_kind(kind));
    EXPECT_EQ(started->request_canonical_hash, *chat::canonical_request_hash(b, simple_request()));
    EXPECT_EQ(std::string_view(rig.rows().front().actor_id), "session-1");
  }
}

TEST(ChatCall, ChatGptAccountIdOnlyWhenTheCredentialsHaveOne) {
  ChatRig rig;
  rig.tokens_of(PlanProviderId::ChatGpt).current_.account_id = "acct-9";
  rig.fake.on("POST", path_of(EndpointKind::OpenAiPlan), good_stream(EndpointKind::OpenAiPlan));
  rig.stream(bind(EndpointKind::OpenAiPlan));
  rig.stream(bind(EndpointKind::OpenAiPlan));
  auto requests = posts(rig);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("ChatGPT-Account-Id"), "acct-9");
  // Two calls of one session: the same session id, two call ids.
  EXPECT_EQ(requests[0].header("session-id"), requests[1].header("session-id"));
  std::vector<std::string> ids;
  for (const auto& r : rig.rows()) {
    if (auto* s = std::get_if<corvane::events::payload::LlmCallStarted>(&r.payload.v)) ids.emplace_back(std::string_view(s->call_id));
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
}

TEST(ChatCall, PlanModelTraitsFromTheCatalog) {
  // ChatGPT: a fresh catalog listing the model's traits builds the body with them.
  {
    ChatRig rig;
    auto catalog = std::make_shared<corvane::settings::PlanCatalog>();
    catalog->request_traits["m-1"] = RequestTraits{true, true};
    auto& slot = rig.plans->slot(PlanProviderId::ChatGpt);
    ASSERT_TRUE(slot.store(corvane::settings::PlanCatalogResult(catalog), slot.generation()));
    rig.fake.on("POST", path_of(EndpointKind::OpenAiPlan), good_stream(EndpointKind::OpenAiPlan));
    rig.stream(bind(EndpointKind::OpenAiPlan));
    auto requests = posts(rig);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, expected_body(EndpointKind::OpenAiPlan, bind(EndpointKind::OpenAiPlan), simple_request(),
                                              RequestTraits{true, true}));
  }
  // xAI: a model missing from a fresh catalog, or a failed fetch less than 60 s ago: both false, no
  // fetch, no log line.
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed);
    ChatRig rig;
    corvane::log::Capture capture;
    auto& slot = rig.plans->slot(PlanProviderId::Xai);
    if (failed) {
      ASSERT_TRUE(slot.store(std::unexpected(corvane::settings::PlanAuthError::with_text(corvane::settings::PlanAuthError::Kind::Network, "down")), slot.generation()));
      ASSERT_TRUE(slot.recently_failed());
    } else {
      ASSERT_TRUE(slot.store(corvane::settings::PlanCatalogResult(std::make_shared<corvane::settings::PlanCatalog>()),
                             slot.generation()));
    }
    rig.fake.on("POST", path_of(EndpointKind::XaiPlan), good_stream(EndpointKind::XaiPlan));
    rig.stream(bind(EndpointKind::XaiPlan));
    for (const auto& r : rig.fake.requests()) EXPECT_NE(r.path, "/v1/language-models");  // no catalog fetch
    auto requests = posts(rig);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, expected_body(EndpointKind::XaiPlan, bind(EndpointKind::XaiPlan), simple_request()));
    EXPECT_EQ(capture.count("corvane_settings::plan::catalog",
                            "plan catalog unavailable; building the request with conservative model traits"),
              0u);
  }
  // A catalog that cannot be loaded: the warning, and the call goes on with both false.
  {
    ChatRig rig;
    corvane::log::Capture capture;
    rig.fake.on("POST", path_of(EndpointKind::XaiPlan), good_stream(EndpointKind::XaiPlan));
    auto read = rig.stream(bind(EndpointKind::XaiPlan));
    EXPECT_FALSE(read.refused);
    EXPECT_EQ(capture.count("corvane_settings::plan::catalog",
                            "plan catalog unavailable; building the request with conservative model traits"),
              1u);
    EXPECT_TRUE(rig.plans->slot(PlanProviderId::Xai).recently_failed());
  }
}

TEST(ChatCall, PlanRefreshesOnceAfterA401) {
  struct Case {
    const char* name;
    EndpointKind kind;
    std::vector<int> statuses;  // of the replies before the stream, in order
    std::optional<std::expected<Creds, RouterError>> refresh;
    std::string outcome;   // "stream" or the error's text
    std::size_t sends;
    Lines records;
  };
  const Creds renewed{"tok-2", "acct-2", "https://api.kimi.com/coding/v2"};
  const Creds renewed_gpt{"tok-2", "acct-2", "https://chatgpt.com/backend-api/codex2"};
  const Case cases[] = {
      {"kimi: 401, refresh, new base, stream", EndpointKind::KimiPlan, {401}, renewed, "stream", 2,
       {"llm.call.started", "llm.call.completed"}},
      {"chatgpt: 401, refresh, new base and account", EndpointKind::OpenAiPlan, {401}, renewed_gpt, "stream", 2,
       {"llm.call.started", "llm.call.completed", "call.cost.resolution.abandoned"}},
      {"kimi: a second 401 is the plan's session-expired Auth", EndpointKind::KimiPlan, {401, 401}, renewed,
       "authentication failed: Kimi session expired \xE2\x80\x94 reconnect your account in Settings", 2,
       {"llm.call.started", "llm.call.failed", "call.cost.resolution.abandoned"}},
      {"kimi: the refresh fails", EndpointKind::KimiPlan, {401},
       std::unexpected(RouterError(RouterError::Network{"refresh down"})), "network error: refresh down", 1,
       {"llm.call.started", "llm.call.failed", "call.cost.resolution.abandoned"}},
      {"kimi: the refresh hands out a plain-http base", EndpointKind::KimiPlan, {401},
       Creds{"tok-2", std::nullopt, "http://api.kimi.com/coding/v1"},
       "configuration error: the Kimi plan's API base is not an https address (plain http only to this machine), so "
       "its sign-in token is not sent there",
       1, {"llm.call.started", "llm.call.failed", "call.cost.resolution.abandoned"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRig rig;
    const PlanProviderId plan = *corvane::settings::plan_of(c.kind);
    if (c.refresh) rig.tokens_of(plan).refreshes.push_back(*c.refresh);
    for (int status : c.statuses) rig.fake.on("POST", path_of(c.kind), FakeReply::json(status, "{}"), 1);
    const std::string second_path = (c.kind == EndpointKind::KimiPlan ? "/coding/v2" : "/backend-api/codex2") +
                                     std::string(corvane::settings::plan_provider(plan).chat_path);
    if (c.statuses.size() == 2) rig.fake.on("POST", second_path, FakeReply::json(401, "{}"), 1);
    rig.fake.on("POST", second_path, good_stream(c.kind));
    auto read = rig.stream(bind(c.kind));
    EXPECT_EQ(read.refused ? read.refused->message() : "stream", c.outcome);
    auto requests = posts(rig);
    ASSERT_EQ(requests.size(), c.sends);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
    if (c.sends == 2) {
      EXPECT_EQ(requests[1].path, second_path);
      EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-2");
      EXPECT_EQ(requests[1].body, requests[0].body);
      if (c.kind == EndpointKind::OpenAiPlan) {
        EXPECT_EQ(requests[1].header("ChatGPT-Account-Id"), "acct-2");
      }
    }
    EXPECT_EQ(rig.tokens_of(plan).refresh_asks, 1);
    EXPECT_EQ(rig.kinds(), c.records);
  }
}

TEST(ChatCall, PlainHttpPlanBaseIsRefusedBeforeAnythingHappens) {
  for (std::string base : {"http://api.kimi.com/coding/v1", "https://user:pw@api.kimi.com/coding/v1"}) {
    SCOPED_TRACE(base);
    ChatRig rig;
    rig.tokens_of(PlanProviderId::Kimi).current_.base = base;
    rig.fake.on("POST", path_of(EndpointKind::KimiPlan), good_stream(EndpointKind::KimiPlan));
    auto read = rig.stream(bind(EndpointKind::KimiPlan));
    ASSERT_TRUE(read.refused);
    EXPECT_EQ(read.refused->kind(), RouterError::Kind::ConfigError);
    EXPECT_EQ(read.refused->message().find("user:pw"), std::string::npos);
    EXPECT_TRUE(posts(rig).empty());
    EXPECT_TRUE(rig.rows().empty());
    EXPECT_EQ(rig.router->available_permits(Pool::Chat), Router::kChatPermits);
  }
}

TEST(ChatCall, RefusalsBeforeTheStartedRecord) {
  ChatRig rig;
  ChatRequest empty = simple_request();
  empty.messages.clear();
  auto read = rig.stream(bind(EndpointKind::OpenRouter), empty);
  ASSERT_TRUE(read.refused);
  EXPECT_EQ(read.refused->message(), "configuration error: chat request requires at least one message");

  RouterOptions options;
  options.clock = rig.clock;
  auto bare = Router::make(std::make_shared<const corvane::settings::Settings>(), *rig.writer,
                           corvane::settings::SecretString("k"), std::move(options));
  ASSERT_TRUE(bare);
  std::optional<RouterError> error;
  rig.run([&]() -> asio::awaitable<void> {
    auto open = chat::open_stream(**bare, "orchestrator", bind(EndpointKind::KimiPlan), simple_request(), std::nullopt, false);
    auto opened = co_await std::move(open);
    if (!opened) error = opened.error();
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(),
            "configuration error: this router has no Kimi-plan credential source, so a plan-bound call cannot be made");

  // A refused started record: the error, and nothing else recorded.
  rig.refuse("llm.call.started");
  rig.fake.on("POST", path_of(EndpointKind::OpenRouter), good_stream(EndpointKind::OpenRouter));
  read = rig.stream(bind(EndpointKind::OpenRouter));
  ASSERT_TRUE(read.refused);
  EXPECT_EQ(read.refused->kind(), RouterError::Kind::EventLog);
  EXPECT_TRUE(rig.rows().empty());
  EXPECT_TRUE(posts(rig).empty());
  EXPECT_EQ(rig.router->available_permits(Pool::Chat), Router::kChatPermits);
}

TEST(ChatCall, ReplyCheckOfKimiAndMinimax) {
  const std::string prefix = "the endpoint answered 200 without an event stream: ";
  struct Case {
    const char* name;
    PlanProviderId plan;
    std::string body;
    std::string want;
  } cases[] = {
      {"1004 without a message", PlanProviderId::MiniMax, R"({"base_resp":{"status_code":1004}})",
       "Auth minimax: MiniMax rejected the session (the endpoint refused the call) \xE2\x80\x94 reconnect your account in Settings"},
      {"1004 on Kimi keeps the MiniMax wording", PlanProviderId::Kimi, R"({"base_resp":{"status_code":1004,"status_msg":"bye"}})",
       "Auth kimi: MiniMax rejected the session (bye) \xE2\x80\x94 reconnect your account in Settings"},
      {"2013 with a message", PlanProviderId::MiniMax, R"({"base_resp":{"status_code":2013,"status_msg":"invalid params"}})",
       "GenerationFailed: invalid params (2013)"},
      {"code 0 and an OVERLOAD type", PlanProviderId::MiniMax,
       R"({"base_resp":{"status_code":0},"error":{"message":"busy","type":"Server_OVERLOADED"}})",
       "Overloaded: busy (Server_OVERLOADED)"},
      {"authentication type without message", PlanProviderId::Kimi, R"({"error":{"type":"authentication_error"}})",
       "Auth kimi: the endpoint refused the call \xE2\x80\x94 reconnect your account in Settings"},
      {"error as a plain string", PlanProviderId::Kimi, R"({"error":"nope"})",
       "GenerationFailed: the endpoint refused the call ()"},
      {"status code of another type, or outside 64 bits", PlanProviderId::Kimi,
       R"({"base_resp":{"status_code":"1004"},"error":{"message":"m","type":"t"}})", "GenerationFailed: m (t)"},
      {"status code above the signed range", PlanProviderId::Kimi,
       R"({"base_resp":{"status_code":18446744073709551615},"error":{"message":"m","type":"t"}})", "GenerationFailed: m (t)"},
      {"not JSON", PlanProviderId::Kimi, "hello", "GenerationFailed: " + prefix + "hello"},
      {"300 bytes without error", PlanProviderId::Kimi, std::string(300, 'a'),
       "GenerationFailed: " + prefix + std::string(253, 'a') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RouterError e = chat::refused_stream_reply(c.body, c.plan);
    std::string got;
    switch (e.kind()) {
      case RouterError::Kind::Auth: {
        const auto& a = std::get<RouterError::Auth>(e.variant());
        got = std::string("Auth ") + (a.kind == EndpointKind::KimiPlan ? "kimi" : "minimax") + ": " + a.detail;
        break;
      }
      case RouterError::Kind::GenerationFailed:
        got = "GenerationFailed: " + std::get<RouterError::GenerationFailed>(e.variant()).text;
        break;
      case RouterError::Kind::Overloaded:
        got = "Overloaded: " + std::get<RouterError::Overloaded>(e.variant()).text;
        break;
      default:
        got = e.message();
    }
    EXPECT_EQ(got, c.want);
  }

  struct TypeCase {
    std::optional<std::string_view> type;
    bool stream;
  } types[] = {{"Text/Event-Stream; charset=utf-8", true}, {"text/event-stream", true}, {std::nullopt, false},
               {"application/json", false}, {"text/event-stream\x01", false}, {"x\ttext/event-stream", true}};
  for (const auto& t : types) EXPECT_EQ(chat::is_event_stream(t.type), t.stream) << t.type.value_or("(none)");
}

TEST(ChatCall, ReplyCheckOverTheWire) {
  // Mixed-case event-stream type with a charset: streamed untouched.
  {
    ChatRig rig;
    FakeReply r = stream_of({kOr, "[DONE]"});
    r.content_type = "Text/Event-Stream; charset=UTF-8";
    rig.fake.on("POST", path_of(EndpointKind::KimiPlan), r);
    auto read = rig.stream(bind(EndpointKind::KimiPlan));
    ASSERT_FALSE(read.refused) << read.refused->message();
    EXPECT_EQ(render_all(read.entries).front(), "text:hi");
  }
  // No Content-Type: the body is read and checked; the refusal is recorded.
  {
    ChatRig rig;
    FakeReply r = FakeReply::text(200, R"({"base_resp":{"status_code":2013,"status_msg":"bad"}})");
    r.content_type = "";
    rig.fake.on("POST", path_of(EndpointKind::MinimaxPlan), r);
    auto read = rig.stream(bind(EndpointKind::MinimaxPlan));
    ASSERT_TRUE(read.refused);
    EXPECT_EQ(read.refused->message(), "upstream generation failed: bad (2013)");
    EXPECT_EQ(rig.kinds(), (Lines{"llm.call.started", "llm.call.failed", "call.cost.resolution.abandoned"}));
  }
  // xAI is not checked here: its parser meets the body.
  {
    ChatRig rig;
    rig.fake.on("POST", path_of(EndpointKind::XaiPlan), FakeReply::json(200, R"({"error":"x"})"));
    auto read = rig.stream(bind(EndpointKind::XaiPlan));
    ASSERT_FALSE(read.refused);
  }
}

TEST(ChatCall, HooksHearOfOutcomes) {
  // OpenRouter 402: out of credits; the same status from a plan tells no one.
  {
    ChatRig rig;
    rig.fake.on("POST", path_of(EndpointKind::OpenRouter), FakeReply::json(402, R"({"error":{"message":"no money"}})"));
    rig.fake.on("POST", path_of(EndpointKind::KimiPlan), FakeReply::json(402, R"({"error":{"message":"no money"}})"));
    auto read = rig.stream(bind(EndpointKind::OpenRouter));
    ASSERT_TRUE(read.refused);
    EXPECT_EQ(read.refused->kind(), RouterError::Kind::InsufficientCredits);
    EXPECT_EQ(rig.credits->calls, (Lines{"out"}));
    read = rig.stream(bind(EndpointKind::KimiPlan));
    ASSERT_TRUE(read.refused);
    EXPECT_EQ(rig.credits->calls, (Lines{"out"}));
    auto failed = rig.first<corvane::events::payload::LlmCallFailed>();
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->retryable);
  }
  // OpenRouter 2xx: the success is told before any item is read.
  {
    ChatRig rig;
    rig.fake.on("POST", path_of(EndpointKind::OpenRouter), good_stream(EndpointKind::OpenRouter));
    Lines at_open;
    rig.run([&]() -> asio::awaitable<void> {
      auto open = chat::open_stream(*rig.router, "orchestrator", bind(EndpointKind::OpenRouter), simple_request(),
                                    std::nullopt, false);
      auto opened = co_await std::move(open);
      at_open = rig.credits->calls;
    });
    EXPECT_EQ(at_open, (Lines{"ok"}));
  }
  // The safety-review role: an overflow refusal is not told; another bad request is, with the model,
  // the upstream and the display text; a success is told.
  {
    ChatRig rig;
    rig.fake.on("POST", path_of(EndpointKind::OpenRouter),
                FakeReply::json(400, R"({"error":{"message":"prompt is too long: 300000 tokens"}})"), 1);
    rig.fake.on("POST", path_of(EndpointKind::OpenRouter), FakeReply::json(400, R"({"error":{"message":"bad tool"}})"), 1);
    rig.fake.on("POST", path_of(EndpointKind::OpenRouter), good_stream(EndpointKind::OpenRouter));
    const ModelBinding b = bind(EndpointKind::OpenRouter, "m-1", "up-1");
    rig.stream(b, simple_request(), "auto_mode_safety");
    EXPECT_TRUE(rig.safety->calls.empty());
    rig.stream(b, simple_request(), "auto_mode_safety");
    ASSERT_EQ(rig.safety->calls.size(), 1u);
    EXPECT_TRUE(rig.safety->calls[0].starts_with("refused m-1 | up-1 | bad request: ")) << rig.safety->calls[0];
    rig.stream(b, simple_request(), "auto_mode_safety");
    rig.stream(b, simple_request(), "orchestrator");
    EXPECT_EQ(rig.safety->calls.size(), 2u);
    EXPECT_EQ(rig.safety->calls.back(), "ok");
  }
}

}  // namespace corvane_chat_call_test

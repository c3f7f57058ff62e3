#pragma once
// A fixture for the plan sign-in tests: engines on a manual clock, an in-memory credential store, and a
// scripted sign-in service that answers each request with the next scripted reply (a request with none
// left hangs until the test moves the clock a day on), recording what was sent and when. Usage reads go
// to a fake HTTPS server. Everything runs on the test thread: drain() runs what is ready.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/sleep.h"
#include "base/clock.h"
#include "base/log/log.h"
#include "net/engine.h"
#include "net/form_encoding.h"
#include "net/pkce.h"
#include "platform/secrets/memory_secret_store.h"
#include "settings/plans/endpoints.h"
#include "settings/plans/plan_engine.h"
#include "testkit/fake_https.h"
#include "testkit/loopback_support.h"

namespace corvane::settings::sign_in_rig {

using namespace std::chrono_literals;
using Sent = std::expected<SignInReply, PlanAuthError>;
using Answer = std::function<Sent(const net::Request&)>;

inline Answer reply(int status, std::string body) {
  return [status, body = std::move(body)](const net::Request&) { return Sent(SignInReply{status, body}); };
}

struct Seen {
  net::Request request;
  Clock::steady_time at;
  bool read_success_body = true;
  std::string header(std::string_view name) const {
    for (const auto& h : request.headers) {
      if (h.name == name) return h.value;
    }
    return "<none>";
  }
  std::vector<std::pair<std::string, std::string>> form() const { return net::form_decode(request.body); }
};

struct Script {
  std::shared_ptr<ManualClock> clock;
  std::deque<Answer> answers;
  std::vector<Seen> seen;
};

inline asio::awaitable<Sent> scripted_send(std::shared_ptr<Script> script, net::Request request, bool read_success_body) {
  script->seen.push_back({request, script->clock->now_steady(), read_success_body});
  if (script->answers.empty()) {
    auto napping = async::sleep_for(script->clock, std::chrono::hours(24));
    co_await std::move(napping);
    co_return std::unexpected(PlanAuthError::with_text(PlanAuthError::Kind::Network, "no answer"));
  }
  Answer next = std::move(script->answers.front());
  script->answers.pop_front();
  co_return next(request);
}

// base64url of a JSON payload between a fixed header and signature.
inline std::string jwt(std::string_view payload) {
  auto part = [](std::string_view text) {
    return net::oauth::base64url(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  return part(R"({"alg":"none"})") + "." + part(payload) + ".sig";
}

inline constexpr std::int64_t kFarExp = 4102444800;  // 2100-01-01

// A ChatGPT token reply: an access token expiring in 2100 and an id token with an e-mail and account.
inline std::string chatgpt_grant(std::string refresh = "rt-new") {
  return R"({"access_token":")" + jwt(R"({"exp":4102444800})") + R"(","refresh_token":")" + refresh +
         R"(","id_token":")" +
         jwt(R"({"email":"me@example.com","https://api.openai.com/auth":{"chatgpt_account_id":"acc-1"}})") + R"("})";
}

inline const char* kEndpoints = R"({
  "chatgpt": {"auth_base": "https://auth.openai.com", "client_id": "app_test", "api_base": "https://chatgpt.com/backend-api/codex", "backend_base": "https://chatgpt.com/backend-api/wham"},
  "xai": {"auth_base": "https://auth.x.ai", "client_id": "xai-client", "chat_base": "https://api.x.ai/v1",
          "api_base": "https://api.x.ai/v1", "cors_origins": ["https://accounts.x.ai"]},
  "kimi": {"auth_base": "https://auth.kimi.com", "client_id": "kimi-client", "api_base": "https://api.kimi.com/coding/v1"},
  "minimax": {"auth_base": "https://api.minimax.io", "client_id": "mm-client", "api_origin": "https://api.minimax.io"}})";

class SignInRig : public ::testing::Test {
 protected:
  SignInRig() : keychain_([] { return std::unexpected(platform::SecretStoreError{}); }) {
    keychain_.install_default(store_);
    script_->clock = clock_;
    fake_.on("GET", "/backend-api/wham/usage", testkit::FakeReply::json(200, R"({"plan_type":"plus"})"));
  }

  // An engine whose sign-in requests go to the script (or, with `real`, over HTTP to the fake server).
  std::shared_ptr<PlanEngine> engine(PlanProviderId id, bool connected = false, std::optional<std::string> kimi_device = std::nullopt,
                                     bool real = false) {
    PlanEngineOptions o;
    o.keychain = &keychain_;
    o.clock = real ? std::shared_ptr<Clock>(Clock::system()) : std::shared_ptr<Clock>(clock_);
    o.endpoints = &endpoints_;
    if (!real) {
      o.sign_in_send = [script = script_](net::Request request, bool read_success_body) {
        return scripted_send(script, std::move(request), read_success_body);
      };
    }
    PlanStatus first;
    std::optional<PlanTokens> tokens;
    if (connected) {
      first.state = PlanState::Connected;
      PlanTokens t;
      t.access_token = SecretString(std::string_view("at-old"));
      t.refresh_token = SecretString(std::string_view("rt-old"));
      t.expires_at = kFarExp;
      tokens = std::move(t);
      EXPECT_TRUE(plan_tokens::store(endpoints_.provider(id), StoredPlanTokens::from_tokens(*tokens), keychain_));
    }
    return std::make_shared<PlanEngine>(id, std::move(kimi_device), std::move(first), std::move(tokens), std::move(o));
  }

  void spawn(std::string name, std::function<asio::awaitable<void>()> body, async::CancellationToken stop = {}) {
    async::spawn(io_.get_executor(), std::move(name), [body = std::move(body)]() -> asio::awaitable<void> {
      co_await body();
    }, stop);
    drain();
  }
  void drain() { testkit::drain(io_); }
  void advance(std::chrono::nanoseconds by) {
    clock_->advance(by);
    drain();
  }
  // Runs until no work is left (the usage reads over HTTP included); only when nothing sleeps.
  void finish() {
    io_.restart();
    io_.run();
  }
  bool stored(PlanProviderId id) const {
    return store_->contains(keyring::PROVIDERS_SERVICE, endpoints_.provider(id).keychain_account);
  }
  std::size_t count(std::string_view message) const { return capture_.count("corvane_app::plan", message); }
  const log::Record* last(std::string_view message) const {
    records_ = capture_.records();
    const log::Record* found = nullptr;
    for (const auto& r : records_) {
      if (r.message == message) found = &r;
    }
    return found;
  }
  std::vector<Seen>& seen() { return script_->seen; }
  void answer(Answer a) { script_->answers.push_back(std::move(a)); }

  Endpoints endpoints_ = Endpoints::from_text(kEndpoints);
  testkit::FakeHttps fake_{{.hosts = {"auth.openai.com", "chatgpt.com", "auth.x.ai", "api.x.ai", "api.minimax.io",
                                      "api.kimi.com", "auth.kimi.com"}}};
  net::ScopedTransportOverride route_{{"127.0.0.1", fake_.port(), fake_.ca_pem()}};
  asio::io_context io_;
  std::shared_ptr<platform::MemorySecretStore> store_ = std::make_shared<platform::MemorySecretStore>();
  keyring::Keychain keychain_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  log::Capture capture_;
  mutable std::vector<log::Record> records_;
};

}  // namespace corvane::settings::sign_in_rig

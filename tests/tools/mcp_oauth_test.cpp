// MCP servers that sign in with OAuth, connected through hub reloads against a fake of ours over HTTPS
// on 127.0.0.1 (the MCP endpoint, its protected-resource metadata and an authorization server with a
// token endpoint), every request logged. Token ages run on the manual clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "base/log/log.h"
#include "net/engine.h"
#include "net/form_encoding.h"
#include "platform/secrets/memory_secret_store.h"
#include "settings/keyring_mcp.h"
#include "testkit/fake_https.h"
#include "tools/mcp/mcp_token_store.h"
#include "tools/mcp_world.h"

namespace corvane::tools::mcp::oauth_test {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::MemorySecretStore;
using platform::SecretStoreError;
using platform::SecretStoreErrorKind;
using testkit::FakeReply;
using testkit::FakeRequest;

const std::string kServerUrl = "https://127.0.0.1/mcp";
const std::string kPrm = "/.well-known/oauth-protected-resource/mcp";

FakeReply challenge(std::string header) {
  FakeReply r = FakeReply::json(401, R"({"error":"invalid_token"})");
  r.headers.push_back({"WWW-Authenticate", std::move(header)});
  return r;
}

// The peer: an MCP endpoint that wants the current access token, and an authorization server that
// refreshes it. Every request is in `fake.requests()`.
struct Peer {
  testkit::FakeHttps fake{{.hosts = {"127.0.0.1", "127.0.0.2"}}};
  net::ScopedTransportOverride route{{"127.0.0.1", fake.port(), fake.ca_pem()}};

  std::mutex mu;
  std::string access = "at-0";
  std::string refresh = "rt-0";
  int issued = 0;
  std::uint64_t expires_in = 3630;
  bool refuse_refresh = false;

  // The usual documents: a challenge naming the metadata, which names the authorization server.
  void discovery(std::string token_endpoint = "https://127.0.0.2/token") {
    fake.on("GET", "/mcp", challenge(R"(Bearer error="invalid_token", resource_metadata="https://127.0.0.1)" + kPrm + "\""));
    fake.on("GET", kPrm,
            FakeReply::json(200, R"({"resource":"https://127.0.0.1/mcp","authorization_servers":["https://127.0.0.2/tenant"]})"));
    fake.on("GET", "/.well-known/oauth-authorization-server/tenant", FakeReply::json(200, as_metadata(token_endpoint)));
  }

  static std::string as_metadata(std::string token_endpoint) {
    return json{{"issuer", "https://127.0.0.2/tenant"},
                {"authorization_endpoint", "https://127.0.0.2/authorize"},
                {"token_endpoint", token_endpoint},
                {"registration_endpoint", "https://127.0.0.2/register"},
                {"code_challenge_methods_supported", {"S256"}}}
        .dump();
  }

  void mcp_and_token_endpoint() {
    fake.on("POST", "/mcp", [this](const FakeRequest& r) { return answer_mcp(r); });
    fake.on("POST", "/token", [this](const FakeRequest& r) { return answer_token(r); });
  }

  FakeReply answer_mcp(const FakeRequest& r) {
    {
      std::lock_guard lk(mu);
      if (r.header("Authorization") != "Bearer " + access) return challenge("Bearer error=\"invalid_token\"");
    }
    const json m = json::parse(r.body);
    if (!m.contains("id")) return FakeReply::text(202, "");
    json result = json::object();
    const std::string method = m["method"];
    if (method == "initialize") {
      result = {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}, {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      result = {{"tools", json::array({{{"name", "whoami"}, {"inputSchema", {{"type", "object"}}}}})}};
    } else if (method == "tools/call") {
      result = {{"content", json::array({{{"type", "text"}, {"text", "called"}}})}};
    }
    return FakeReply::json(200, json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}.dump());
  }

  FakeReply answer_token(const FakeRequest& r) {
    std::map<std::string, std::string> form;
    for (auto& [k, v] : net::form_decode(r.body)) form[k] = v;
    std::lock_guard lk(mu);
    if (refuse_refresh || form["grant_type"] != "refresh_token" || form["refresh_token"] != refresh ||
        form["client_id"] != "client-1" || form["resource"] != kServerUrl)
      return FakeReply::json(400, R"({"error":"invalid_grant","error_description":"refresh token rt-0 is spent"})");
    ++issued;
    access = "at-" + std::to_string(issued);
    refresh = "rt-" + std::to_string(issued);
    return FakeReply::json(200, json{{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", expires_in},
                                     {"refresh_token", refresh}}
                                    .dump());
  }

  int refreshes() {
    std::lock_guard lk(mu);
    return issued;
  }

  std::vector<std::string> requests(std::string_view method) {
    std::vector<std::string> out;
    for (const auto& r : fake.requests())
      if (r.method == method) out.push_back(r.path);
    return out;
  }
};

// A hub world with the scope's token store on an in-memory credential store.
struct OAuthWorld : mcp_world::World {
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  settings::keyring::Keychain keychain{
      [] { return std::unexpected(SecretStoreError{SecretStoreErrorKind::Unavailable, "unused"}); }};
  std::shared_ptr<McpTokenStore> tokens;

  OAuthWorld() {
    keychain.install_default(secrets);
    tokens = std::make_shared<McpTokenStore>(std::nullopt, keychain);
  }

  std::uint64_t now_secs() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock->now_system().time_since_epoch()).count());
  }

  void store(std::string text) { ASSERT_TRUE(settings::keyring::store_mcp_oauth_tokens("docs", text, keychain)); }
  std::optional<std::string> stored() {
    auto text = secrets->get_blob("brisklode-mcp", "oauth|docs");
    if (!text) return std::nullopt;
    return std::string(text->expose());
  }

  // A record for the peer's current tokens; `received_ago` nullopt: no receive time.
  std::string record(std::optional<std::int64_t> received_ago, std::optional<std::uint64_t> expires_in) {
    json response = {{"access_token", "at-0"}, {"token_type", "Bearer"}, {"refresh_token", "rt-0"}};
    if (expires_in) response["expires_in"] = *expires_in;
    json r = {{"client_id", "client-1"}, {"token_response", response}, {"granted_scopes", {"read"}}};
    if (received_ago) r["token_received_at"] = static_cast<std::int64_t>(now_secs()) - *received_ago;
    return r.dump();
  }

  void connect(std::string url = kServerUrl) {
    reload({McpServerSpec{"docs", {}, McpServerSpec::Http{std::move(url), McpServerSpec::Http::OAuth{}}}}, {}, tokens).get();
  }

  std::vector<std::string> failures() {
    std::vector<std::string> out;
    for (const auto& f : hub->snapshot()->failures)
      out.push_back(f.reason + (f.needs_authorization ? " [needs_auth]" : ""));
    return out;
  }
};

TEST(McpOAuthConnect, WithoutUsableStoredTokensTheServerNeedsAuthorization) {
  const SecretStoreError read_error{SecretStoreErrorKind::Platform, "bus gone"};
  struct Case {
    std::string name;
    std::optional<std::string> entry;  // none: nothing stored
    bool read_fails;
    std::string failure;
    std::size_t unreadable_warnings;
  };
  const std::string requires_auth = "MCP server `docs` requires authorization [needs_auth]";
  const Case cases[] = {
      {"no entry", std::nullopt, false, requires_auth, 0},
      {"not JSON", "not json", false, requires_auth, 1},
      {"token_response null", R"({"client_id":"c","token_response":null})", false, requires_auth, 1},
      {"token_response a string", R"({"client_id":"c","token_response":"at-0"})", false, requires_auth, 1},
      {"token_response without token_type", R"({"client_id":"c","token_response":{"access_token":"at-0"}})", false,
       requires_auth, 1},
      {"the keychain fails", R"({"client_id":"c","token_response":null})", true,
       "MCP client failed to initialize: reading stored MCP OAuth tokens for `docs` failed: keychain read failed: " +
           settings::KeyringError::from_entry(read_error).message(),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    peer.discovery();
    peer.mcp_and_token_endpoint();
    OAuthWorld w;
    if (c.entry) w.store(*c.entry);
    if (c.read_fails) w.secrets->inject_failure(MemorySecretStore::Op::Get, read_error);
    log::Capture capture;
    w.connect();
    EXPECT_EQ(w.failures(), std::vector<std::string>{c.failure});
    EXPECT_TRUE(peer.fake.requests().empty());
    EXPECT_EQ(capture.count("corvane_tools::mcp::oauth", "stored MCP OAuth tokens are unreadable; re-authorization required"),
              c.unreadable_warnings);
    EXPECT_EQ(w.stored(), c.entry);
    EXPECT_EQ(w.call("mcp__docs__whoami", json::object()),
              "error: " + (c.read_fails ? "MCP server `docs` is not connected: " + c.failure
                                        : std::string("MCP server `docs` requires authorization")));
  }
}

TEST(McpOAuthDiscovery, ProbesInOrderAndStopsAtTheFirstFind) {
  const std::string kNone = "MCP client failed to initialize: seeding MCP OAuth for `docs` failed: No authorization support detected";
  struct Case {
    std::string name;
    std::string url;
    std::function<void(Peer&)> routes;
    std::vector<std::string> gets;
    std::string failure;  // empty: connected
  };
  const std::string as_doc = Peer::as_metadata("https://127.0.0.2/token");
  const Case cases[] = {
      {"nothing anywhere: every probe, then the server URL as authorization server",
       kServerUrl,
       [](Peer&) {},
       {"/mcp", kPrm, "/mcp/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource",
        "/.well-known/oauth-authorization-server/mcp", "/.well-known/openid-configuration/mcp",
        "/mcp/.well-known/openid-configuration", "/.well-known/oauth-authorization-server"},
       kNone},
      {"a root URL probes one well-known location",
       "https://127.0.0.1/",
       [](Peer&) {},
       {"/", "/.well-known/oauth-protected-resource", "/.well-known/oauth-authorization-server",
        "/.well-known/openid-configuration"},
       kNone},
      {"a 401 naming resource_metadata stops the probing",
       kServerUrl,
       [](Peer& p) { p.discovery(); },
       {"/mcp", kPrm, "/.well-known/oauth-authorization-server/tenant"},
       ""},
      {"a 200 at the server URL that is no metadata: the server URL is the authorization server",
       kServerUrl,
       [as_doc](Peer& p) {
         p.fake.on("GET", "/mcp", FakeReply::text(200, "hello"));
         p.fake.on("GET", "/mcp/.well-known/openid-configuration", FakeReply::json(200, as_doc));
       },
       {"/mcp", "/mcp", "/.well-known/oauth-authorization-server/mcp", "/.well-known/openid-configuration/mcp",
        "/mcp/.well-known/openid-configuration"},
       ""},
      {"an authorization server at /tenant is tried at four paths in order",
       kServerUrl,
       [as_doc](Peer& p) {
         p.fake.on("GET", "/mcp", challenge(R"(Bearer resource_metadata=")" + kPrm + "\""));  // relative: resolved
         p.fake.on("GET", kPrm, FakeReply::json(200, R"({"resource":"x","authorization_server":" https://127.0.0.2/tenant "})"));
         p.fake.on("GET", "/.well-known/oauth-authorization-server", FakeReply::json(200, as_doc));
       },
       {"/mcp", kPrm, "/.well-known/oauth-authorization-server/tenant", "/.well-known/openid-configuration/tenant",
        "/tenant/.well-known/openid-configuration", "/.well-known/oauth-authorization-server"},
       ""},
      {"a well-known candidate is fetched as it is",
       kServerUrl,
       [as_doc](Peer& p) {
         p.fake.on("GET", "/mcp", challenge(R"(Bearer resource_metadata=)" + std::string("https://127.0.0.1") + kPrm));
         p.fake.on("GET", kPrm,
                   FakeReply::json(200, R"({"resource":"x","authorization_servers":["","https://127.0.0.2/.well-known/as-doc"]})"));
         p.fake.on("GET", "/.well-known/as-doc", FakeReply::json(200, as_doc));
       },
       {"/mcp", kPrm, "/.well-known/as-doc"},
       ""},
      // The cloud metadata address, written as the one number a URL may also use for it.
      {"a challenge cannot aim discovery at the metadata address",
       kServerUrl,
       [](Peer& p) { p.fake.on("GET", "/mcp", challenge(R"(Bearer resource_metadata="http://2852039166/latest")")); },
       {"/mcp", "/.well-known/oauth-authorization-server/mcp", "/.well-known/openid-configuration/mcp",
        "/mcp/.well-known/openid-configuration", "/.well-known/oauth-authorization-server"},
       kNone},
      {"nor can the metadata name it as authorization server",
       kServerUrl,
       [](Peer& p) {
         p.fake.on("GET", "/mcp", challenge(R"(Bearer resource_metadata="https://127.0.0.1)" + kPrm + "\""));
         p.fake.on("GET", kPrm, FakeReply::json(200, R"({"resource":"x","authorization_servers":["http://2852039166/iam"]})"));
       },
       {"/mcp", kPrm, "/.well-known/oauth-authorization-server/mcp", "/.well-known/openid-configuration/mcp",
        "/mcp/.well-known/openid-configuration", "/.well-known/oauth-authorization-server"},
       kNone},
      {"a token endpoint on plain http elsewhere never gets a refresh token",
       kServerUrl,
       [](Peer& p) { p.discovery("http://auth.example/token"); },
       {"/mcp", kPrm, "/.well-known/oauth-authorization-server/tenant"},
       "MCP client failed to initialize: seeding MCP OAuth for `docs` failed: token endpoint must use https"},
      {"an OAuth server on plain http off loopback gets no bearer token",
       "http://10.0.0.5/mcp",
       [](Peer&) {},
       {},
       "MCP client failed to initialize: MCP OAuth init failed for `docs`: MCP server URL must use https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    c.routes(peer);
    peer.mcp_and_token_endpoint();
    OAuthWorld w;
    w.store(w.record(0, 3630));
    w.connect(c.url);
    EXPECT_EQ(peer.requests("GET"), c.gets);
    for (const auto& r : peer.fake.requests()) {
      if (r.method == "GET") {
        EXPECT_EQ(r.header("MCP-Protocol-Version"), "2024-11-05") << r.path;
      }
    }
    if (c.failure.empty()) {
      EXPECT_TRUE(w.failures().empty()) << w.failures()[0];
      EXPECT_EQ(w.call("mcp__docs__whoami", json::object()), "ok: called");
    } else {
      EXPECT_EQ(w.failures(), std::vector<std::string>{c.failure});
      EXPECT_TRUE(peer.requests("POST").empty());
    }
  }
}

TEST(McpOAuthRefresh, TokensWithLessThan30SecondsLeftAreRefreshedFirst) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> received_ago;  // none: unknown
    std::optional<std::uint64_t> expires_in;
    int refreshes;
  };
  const Case cases[] = {
      {"29 s left", 3600, 3629, 1},
      {"30 s left", 3600, 3630, 0},
      {"unknown receive time with expires_in", std::nullopt, 3630, 1},
      {"unknown receive time without expires_in", std::nullopt, std::nullopt, 0},
      {"a receive time in the future counts 0 s elapsed", -600, 60, 0},
      {"a receive time in the future, under 30 s", -600, 29, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    peer.discovery();
    peer.mcp_and_token_endpoint();
    OAuthWorld w;
    w.store(w.record(c.received_ago, c.expires_in));
    log::Capture capture;
    w.connect();
    ASSERT_TRUE(w.failures().empty()) << w.failures()[0];
    EXPECT_EQ(peer.refreshes(), c.refreshes);
    EXPECT_EQ(capture.count("corvane_tools::mcp::oauth", "Refreshed access token."), static_cast<std::size_t>(c.refreshes));
    EXPECT_EQ(w.call("mcp__docs__whoami", json::object()), "ok: called");
    const json saved = json::parse(*w.stored());
    EXPECT_EQ(saved["client_id"], "client-1");
    EXPECT_EQ(saved["granted_scopes"], json::array({"read"}));
    if (c.refreshes == 0) {
      EXPECT_EQ(saved["token_response"]["access_token"], "at-0");
    } else {
      EXPECT_EQ(saved["token_response"]["access_token"], "at-1");
      EXPECT_EQ(saved["token_response"]["refresh_token"], "rt-1");
      EXPECT_EQ(saved["token_received_at"], w.now_secs());
    }
  }
}

TEST(McpOAuthRefresh, ConcurrentCallsShareOneRefreshAndAFailedSaveOnlyWarns) {
  Peer peer;
  peer.discovery();
  peer.mcp_and_token_endpoint();
  OAuthWorld w;
  w.store(w.record(0, 3630));
  w.connect();
  ASSERT_TRUE(w.failures().empty()) << w.failures()[0];
  EXPECT_EQ(peer.refreshes(), 0);

  w.clock->advance(3601s);  // 29 s left
  w.secrets->inject_failure(MemorySecretStore::Op::Set, SecretStoreError{SecretStoreErrorKind::Platform, "locked"});
  const std::string before = *w.stored();
  log::Capture capture;
  std::vector<std::future<std::string>> calls;
  auto h = w.hub;
  for (int i = 0; i < 8; ++i)
    calls.push_back(w.start<std::string>([h]() -> asio::awaitable<std::string> {
      auto r = co_await h->call_tool("mcp__docs__whoami", json::object(), 120s);
      co_return r ? r->text : r.error().message();
    }));
  for (auto& f : calls) EXPECT_EQ(f.get(), "called");
  EXPECT_EQ(peer.refreshes(), 1);
  EXPECT_EQ(capture.count("corvane_tools::mcp::oauth", "Access token expired or nearly expired, refreshing."), 1u);
  EXPECT_EQ(capture.count("corvane_tools::mcp::oauth", "could not persist refreshed MCP OAuth tokens"), 1u);
  EXPECT_EQ(*w.stored(), before);  // the entry keeps the older tokens; the session goes on with the new
  EXPECT_EQ(w.call("mcp__docs__whoami", json::object()), "ok: called");
  EXPECT_EQ(peer.refreshes(), 1);
}

TEST(McpOAuthRefresh, AFailedRefreshNeedsAuthorizationAndLeavesTheEntry) {
  Peer peer;
  peer.discovery();
  peer.mcp_and_token_endpoint();
  peer.refuse_refresh = true;
  OAuthWorld w;
  w.store(w.record(std::nullopt, 3630));
  const std::string before = *w.stored();
  log::Capture capture;
  w.connect();
  EXPECT_EQ(w.failures(), std::vector<std::string>{"MCP client failed to initialize: OAuth authorization required"});
  EXPECT_EQ(capture.count("corvane_tools::mcp::oauth", "Token refresh not possible, re-authorization required."), 1u);
  EXPECT_EQ(*w.stored(), before);
  EXPECT_EQ(peer.requests("POST"), std::vector<std::string>{"/token"});  // the MCP endpoint got no request
}

TEST(McpOAuthSecrets, TokensNeverReachALogRecordOrAnErrorText) {
  log::set_filter("trace");
  Peer peer;
  peer.discovery();
  peer.mcp_and_token_endpoint();
  OAuthWorld w;
  w.store(w.record(std::nullopt, 3630));
  std::vector<log::Record> records;
  {
    log::Capture capture;
    w.connect();
    EXPECT_EQ(w.call("mcp__docs__whoami", json::object()), "ok: called");
    {
      std::lock_guard lk(peer.mu);
      peer.access = "at-rotated";  // the server now refuses the session's token
    }
    const std::string refused = w.call("mcp__docs__whoami", json::object());
    EXPECT_NE(refused.find("HTTP status 401"), std::string::npos) << refused;
    for (const std::string secret : {"at-0", "rt-0", "at-1", "rt-1"}) EXPECT_EQ(refused.find(secret), std::string::npos);
    records = capture.records();
  }
  log::set_filter("info");
  EXPECT_FALSE(records.empty());
  for (const auto& r : records) {
    std::string all = r.target + " " + r.message;
    for (const auto& [k, v] : r.fields) all += " " + k + "=" + v;
    for (const std::string secret : {"at-0", "rt-0", "at-1", "rt-1", "Bearer "}) EXPECT_EQ(all.find(secret), std::string::npos) << all;
  }
  // The peer did get the bearer token: on every MCP request, none of discovery's.
  for (const auto& r : peer.fake.requests()) {
    if (r.path == "/mcp" && r.method == "POST") {
      EXPECT_TRUE(r.header("Authorization").has_value());
    }
    if (r.method == "GET") {
      EXPECT_FALSE(r.header("Authorization").has_value()) << r.path;
    }
  }
}

}  // namespace corvane::tools::mcp::oauth_test

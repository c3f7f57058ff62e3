// The stored OAuth tokens of an MCP server: their JSON form, their credentials, the per-connection
// credential store and the token keys of the scopes, on an in-memory credential store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "platform/secrets/memory_secret_store.h"
#include "settings/keyring_mcp.h"
#include "tools/mcp/mcp_credential_store.h"
#include "tools/mcp/mcp_token_store.h"
#include "tools/mcp/stored_oauth_tokens.h"

namespace corvane::tools::mcp::oauth_tokens_test {

using nlohmann::json;
using platform::MemorySecretStore;
using platform::SecretStoreError;
using platform::SecretStoreErrorKind;

// A keychain over an in-memory store the test can inspect and make fail.
struct MemoryKeychain {
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  settings::keyring::Keychain keychain{
      [] { return std::unexpected(SecretStoreError{SecretStoreErrorKind::Unavailable, "unused"}); }};
  MemoryKeychain() { keychain.install_default(store); }

  std::optional<std::string> entry(std::string_view account) {
    auto text = store->get_blob("brisklode-mcp", account);
    if (!text) return std::nullopt;
    return std::string(text->expose());
  }
};

TEST(StoredOAuthTokensJson, ReadsTheObjectAndArrayFormsAndWritesTheFourMembersInOrder) {
  const std::string kMax = "18446744073709551615";
  struct Case {
    std::string text;
    std::string written;  // the record written back; "refused" when the text must not read
  };
  const Case cases[] = {
      {R"({"client_id":"c","token_response":{"access_token":"a","token_type":"Bearer"},"token_received_at":5,"granted_scopes":["x","y"]})",
       R"({"client_id":"c","token_response":{"access_token":"a","token_type":"Bearer"},"token_received_at":5,"granted_scopes":["x","y"]})"},
      // Members in any order; nulls; whitespace around the value.
      {" \t\r\n{\"granted_scopes\":[],\"token_received_at\":null,\"token_response\":null,\"client_id\":\"c\"} \n",
       R"({"client_id":"c","token_response":null,"token_received_at":null,"granted_scopes":[]})"},
      {R"({"client_id":"c","token_response":{}})", R"({"client_id":"c","token_response":{},"token_received_at":null,"granted_scopes":[]})"},
      // An unknown member is dropped, whatever its value.
      {R"({"client_id":"c","extra":[1,{"a":2}],"token_response":"t"})",
       R"({"client_id":"c","token_response":"t","token_received_at":null,"granted_scopes":[]})"},
      {R"({"client_id":"c"})", "refused"},
      {R"({"client_id":5,"token_response":{}})", "refused"},
      {R"({"client_id":null,"token_response":{}})", "refused"},
      {R"({"client_id":"c","token_response":{},"granted_scopes":null})", "refused"},
      {R"({"client_id":"c","token_response":{},"granted_scopes":[1]})", "refused"},
      {R"({"client_id":"c","client_id":"d","token_response":{}})", "refused"},
      {R"({"client_id":"c","token_response":{}} x)", "refused"},
      {R"({"client_id":"c","token_response":{}}{})", "refused"},
      // Receive times: integers from 0 to 2^64 - 1 only.
      {R"({"client_id":"c","token_response":{},"token_received_at":0})",
       R"({"client_id":"c","token_response":{},"token_received_at":0,"granted_scopes":[]})"},
      {R"({"client_id":"c","token_response":{},"token_received_at":)" + kMax + "}",
       R"({"client_id":"c","token_response":{},"token_received_at":)" + kMax + R"(,"granted_scopes":[]})"},
      {R"({"client_id":"c","token_response":{},"token_received_at":18446744073709551616})", "refused"},
      {R"({"client_id":"c","token_response":{},"token_received_at":-1})", "refused"},
      {R"({"client_id":"c","token_response":{},"token_received_at":1.5})", "refused"},
      {R"({"client_id":"c","token_response":{},"token_received_at":1e3})", "refused"},
      {R"({"client_id":"c","token_response":{},"token_received_at":"7"})", "refused"},
      // The array form: two to four elements.
      {R"(["c",{}])", R"({"client_id":"c","token_response":{},"token_received_at":null,"granted_scopes":[]})"},
      {R"(["c",{},7,["s"]])", R"({"client_id":"c","token_response":{},"token_received_at":7,"granted_scopes":["s"]})"},
      {R"(["c"])", "refused"},
      {R"(["c",{},7,["s"],5])", "refused"},
      {R"("c")", "refused"},
      {"", "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto record = StoredOAuthTokens::from_json(c.text);
    if (c.written == "refused") {
      EXPECT_FALSE(record.has_value());
      continue;
    }
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->to_json(), c.written);
    auto again = StoredOAuthTokens::from_json(record->to_json());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *record);
  }
  EXPECT_EQ(StoredOAuthTokens::from_json(R"({"client_id":"c","client_id":"d","token_response":{}})").error(),
            "duplicate field `client_id` at line 1 column 28");
  EXPECT_EQ(StoredOAuthTokens::from_json(R"({"client_id":"c"})").error(), "missing field `token_response` at line 1 column 17");
}

TEST(StoredOAuthTokensJson, CredentialsNeedATokenResponseObject) {
  struct Case {
    json token_response;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {{{"access_token", "a"}, {"token_type", "Bearer"}}, ""},
      {{{"access_token", "a"}, {"token_type", "Bearer"}, {"expires_in", 60}, {"refresh_token", "r"}, {"scope", "x y"}}, ""},
      {nullptr, "token response is not a JSON object"},
      {"a string", "token response is not a JSON object"},
      {json::array(), "token response is not a JSON object"},
      {{{"token_type", "Bearer"}}, "token response lacks `access_token`"},
      {{{"access_token", 5}, {"token_type", "Bearer"}}, "token response member `access_token` is not a string"},
      {{{"access_token", "a"}, {"token_type", "Bearer"}, {"expires_in", -5}},
       "token response member `expires_in` is not a whole number of seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_response.dump());
    StoredOAuthTokens record{"client", c.token_response, std::nullopt, {}};
    auto credentials = record.into_credentials();
    if (!c.error.empty()) {
      ASSERT_FALSE(credentials.has_value());
      EXPECT_EQ(credentials.error(), c.error);
      continue;
    }
    ASSERT_TRUE(credentials.has_value()) << credentials.error();
    EXPECT_EQ(credentials->client_id, "client");
    // An unknown receive time counts as the epoch: such a token is refreshed before its first use.
    EXPECT_EQ(credentials->received_at, 0u);
    EXPECT_TRUE(credentials->granted_scopes.empty());
    // Back to a record: the response as received, with an explicit receive time now.
    auto back = StoredOAuthTokens::from_credentials(*credentials);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->token_response, c.token_response);
    EXPECT_EQ(back->token_received_at, 0u);
  }
  OAuthCredentials none{"client", std::nullopt, {}, std::nullopt};
  EXPECT_EQ(StoredOAuthTokens::from_credentials(none).error(), "credentials carry no token response");
}

TEST(McpCredentialStore, SavesWriteTheEntryThenTheCopyAndFailuresOnlyWarn) {
  MemoryKeychain kc;
  auto tokens = std::make_shared<McpTokenStore>(std::nullopt, kc.keychain);
  auto response = TokenResponse::from_value({{"access_token", "a1"}, {"token_type", "Bearer"}, {"future", 1}});
  ASSERT_TRUE(response);
  OAuthCredentials first{"client", *response, {}, std::nullopt};
  McpCredentialStore store("docs", tokens, first);
  EXPECT_EQ(store.load()->token_response->access_token, "a1");

  {
    log::Capture capture;
    OAuthCredentials saved = first;
    saved.received_at = 42;
    store.save(saved);
    EXPECT_EQ(kc.entry("oauth|docs"),
              R"({"client_id":"client","token_response":{"access_token":"a1","future":1,"token_type":"Bearer"},"token_received_at":42,"granted_scopes":[]})");
    EXPECT_EQ(store.load()->received_at, 42u);
    EXPECT_TRUE(capture.records().empty());
  }
  {
    log::Capture capture;
    kc.store->inject_failure(MemorySecretStore::Op::Set, SecretStoreError{SecretStoreErrorKind::Platform, "locked"});
    OAuthCredentials later = first;
    later.received_at = 99;
    store.save(later);
    EXPECT_EQ(capture.count("corvane_tools::mcp::oauth", "could not persist refreshed MCP OAuth tokens"), 1u);
    EXPECT_NE(kc.entry("oauth|docs")->find("\"token_received_at\":42"), std::string::npos);  // the older tokens stay
    EXPECT_EQ(store.load()->received_at, 99u);                                               // the connection goes on
  }
  {
    log::Capture capture;
    store.save(OAuthCredentials{"client", std::nullopt, {}, 7});
    EXPECT_EQ(capture.count("corvane_tools::mcp::oauth", "could not serialize refreshed MCP OAuth tokens"), 1u);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(*capture.records()[0].field("error"), "credentials carry no token response");
    EXPECT_FALSE(store.load()->token_response.has_value());
  }
  store.clear();
  EXPECT_FALSE(store.load().has_value());
  EXPECT_TRUE(kc.entry("oauth|docs").has_value());
}

TEST(McpTokenStore, GlobalAndProjectServersOfOneNameKeepSeparateEntries) {
  MemoryKeychain kc;
  const Uuid project = *Uuid::parse("0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b");
  McpTokenStore global(std::nullopt, kc.keychain);
  McpTokenStore scoped(project, kc.keychain);
  EXPECT_EQ(global.token_key("s"), "s");
  EXPECT_EQ(scoped.token_key("s"), "proj:0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b:s");

  ASSERT_TRUE(global.save("s", "global tokens"));
  ASSERT_TRUE(scoped.save("s", "project tokens"));
  EXPECT_EQ(kc.entry("oauth|s"), "global tokens");
  EXPECT_EQ(kc.entry("oauth|proj:0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b:s"), "project tokens");
  EXPECT_EQ((*global.load("s"))->expose(), "global tokens");
  EXPECT_EQ((*scoped.load("s"))->expose(), "project tokens");
  EXPECT_FALSE(global.load("other")->has_value());

  // Names the credential store cannot address unambiguously are refused before it is touched.
  const std::size_t sets = kc.store->calls(MemorySecretStore::Op::Set);
  for (std::string bad : {std::string(""), std::string("a|b"), std::string("a\nb"), std::string("del\x7f"), std::string(257, 'x')})
    EXPECT_EQ(global.save(bad, "t").error(),
              "MCP server name is invalid (empty, too long, or contains a forbidden character)");
  EXPECT_TRUE(global.save(std::string(256, 'x'), "t"));
  EXPECT_EQ(kc.store->calls(MemorySecretStore::Op::Set), sets + 1);
  EXPECT_EQ(global.save("s", "").error(), "MCP secret value must not be empty");

  // A read error is logged and named.
  log::Capture capture;
  kc.store->inject_failure(MemorySecretStore::Op::Get, SecretStoreError{SecretStoreErrorKind::Platform, "bus gone"});
  auto failed = global.load("s");
  ASSERT_FALSE(failed.has_value());
  const std::string keychain_error =
      settings::KeyringError::from_entry(SecretStoreError{SecretStoreErrorKind::Platform, "bus gone"}).message();
  EXPECT_EQ(failed.error(), "keychain read failed: " + keychain_error);
  EXPECT_EQ(capture.count("corvane_app", "failed to read MCP OAuth tokens from the keychain"), 1u);

  // Bytes that are not UTF-8 are discarded: no entry, and the entry is gone.
  kc.store->plant("brisklode-mcp", "oauth|bin", "\xff\xfe", platform::SecretStore::EntryKind::Blob);
  EXPECT_FALSE(global.load("bin")->has_value());
  EXPECT_FALSE(kc.store->contains("brisklode-mcp", "oauth|bin"));
  EXPECT_TRUE(settings::keyring::delete_mcp_oauth_tokens("bin", kc.keychain));
  EXPECT_TRUE(settings::keyring::delete_mcp_oauth_tokens("s", kc.keychain));
  EXPECT_FALSE(kc.store->contains("brisklode-mcp", "oauth|s"));
}

}  // namespace corvane::tools::mcp::oauth_tokens_test

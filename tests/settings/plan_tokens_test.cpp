#include "settings/plans/plan_tokens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "base/clock.h"
#include "base/json/codec.h"
#include "base/log/log.h"
#include "platform/secrets/memory_secret_store.h"
#include "settings/plans/claims.h"
#include "settings/plans/plan_token_forms.h"
#include "settings/secret_redact.h"

namespace corvane::settings {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t NOW = 1'800'000'000;
constexpr std::int64_t EXP = 1'900'000'000;

std::string b64url(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string jwt(std::string_view payload_json) { return "eyJhbGciOiJub25lIn0." + b64url(payload_json) + ".c2ln"; }

class PlanTokensTest : public testing::Test {
 protected:
  ManualClock clock_{Clock::system_time{} + std::chrono::seconds(NOW)};
};

// The expiry rules: "expires_in" first (numbers, or text trimmed and read as a decimal), then the access
// token's "exp", then two hours.
TEST_F(PlanTokensTest, ExpiryComesFromExpiresInThenTheAccessTokensExpThenTwoHours) {
  const std::string with_exp = jwt(R"({"exp":1900000000})");
  const std::string without_exp = jwt(R"({"sub":"x"})");
  struct Case {
    std::string expires_in;  // the JSON text of the member, or "" for absent
    std::string access_token;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"3600", "opaque", NOW + 3600},
      {"3600.0", "opaque", NOW + 3600},
      {R"("3600")", "opaque", NOW + 3600},
      {R"(" 3600 ")", "opaque", NOW + 3600},
      {R"("\t3600\u00a0")", "opaque", NOW + 3600},
      {R"("+60")", "opaque", NOW + 60},
      {R"("1e2")", "opaque", NOW + 100},
      {"1.9", "opaque", NOW + 1},
      {"1e300", "opaque", std::numeric_limits<std::int64_t>::max()},
      {"0", with_exp, EXP},
      {"-5", with_exp, EXP},
      {"null", with_exp, EXP},
      {R"("soon")", with_exp, EXP},
      {R"("inf")", with_exp, EXP},
      {"true", with_exp, EXP},
      {"[3600]", with_exp, EXP},
      {"", with_exp, EXP},
      {"0", "opaque", NOW + 7200},
      {"", without_exp, NOW + 7200},
      {R"("nan")", "a.b", NOW + 7200},
  };
  for (const auto& c : cases) {
    std::string body = R"({"access_token":")" + c.access_token + R"(","refresh_token":"r")";
    if (!c.expires_in.empty()) body += R"(,"expires_in":)" + c.expires_in;
    body += "}";
    auto tokens = plan_tokens::from_token_response(body, nullptr, clock_);
    ASSERT_TRUE(tokens) << body;
    EXPECT_EQ(tokens->expires_at, c.expected) << body;
  }
}

TEST_F(PlanTokensTest, ClockBeforeTheEpochCountsAsZero) {
  clock_.set_system(Clock::system_time{} - 10s);
  auto tokens = plan_tokens::from_token_response(R"({"access_token":"a","refresh_token":"r"})", nullptr, clock_);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->expires_at, 7200);
}

TEST_F(PlanTokensTest, TokensOfAReplyAreMaskedFromThenOn) {
  secret_redact::forget_all();
  auto tokens = plan_tokens::from_token_response(R"({"access_token":"acc-7f3e91","refresh_token":"ref-55d0a2"})",
                                                 nullptr, clock_);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(secret_redact::redact("upstream said acc-7f3e91 and ref-55d0a2"), "upstream said [REDACTED] and [REDACTED]");
  secret_redact::forget_all();
}

TEST_F(PlanTokensTest, RefreshReplyKeepsWhatItLeavesOut) {
  PlanTokens previous;
  previous.refresh_token = SecretString("old-refresh");
  previous.access_token = SecretString("old-access");
  previous.account_id = "acct-1";
  previous.label = "me@example.com";
  previous.resource_url = "https://api.example.com/v1";

  auto refreshed = plan_tokens::from_token_response(R"({"access_token":"new-access"})", &previous, clock_);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->access_token.expose(), "new-access");
  EXPECT_EQ(refreshed->refresh_token.expose(), "old-refresh");
  EXPECT_EQ(refreshed->account_id, "acct-1");
  EXPECT_EQ(refreshed->label, "me@example.com");
  EXPECT_EQ(refreshed->resource_url, "https://api.example.com/v1");
  EXPECT_EQ(previous.refresh_token.expose(), "old-refresh");  // copied, not taken

  // A new id token replaces the account details; an empty refresh token still counts as given.
  const std::string body = R"({"access_token":"a","refresh_token":"","id_token":")" +
                           jwt(R"({"sub":"user-9","email":"new@example.com"})") + R"("})";
  auto signed_in = plan_tokens::from_token_response(body, &previous, clock_);
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->refresh_token.expose(), "");
  EXPECT_EQ(signed_in->account_id, "user-9");
  EXPECT_EQ(signed_in->label, "new@example.com");
  EXPECT_EQ(signed_in->resource_url, "https://api.example.com/v1");

  auto first = plan_tokens::from_token_response(R"({"access_token":"a"})", nullptr, clock_);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, PlanAuthError::Kind::BadResponse);
}

TEST_F(PlanTokensTest, UnusableRepliesAreBadResponse) {
  PlanTokens previous;
  previous.refresh_token = SecretString("r");
  const std::string bad_responses[] = {
      "not json",
      "{}",
      R"({"refresh_token":"r"})",
      R"({"access_token":"a","access_token":"b","refresh_token":"r"})",
      R"({"access_token":"a","refresh_token":"r","id_token":5})",
      R"({"access_token":"a","refresh_token":"r","id_token":""})",
      R"({"access_token":"a","refresh_token":"r","id_token":"a.b"})",
      R"({"access_token":"a","refresh_token":"r","id_token":"a.b."})",
      R"({"access_token":"a","refresh_token":"r"} trailing)",
      R"(["a","r",null,3600,"fifth"])",
  };
  for (const auto& body : bad_responses) {
    auto tokens = plan_tokens::from_token_response(body, &previous, clock_);
    ASSERT_FALSE(tokens) << body;
    EXPECT_EQ(tokens.error().message(), "the sign-in service returned a response Brisklode could not read") << body;
  }
}

TEST_F(PlanTokensTest, TokenReplyFormsOfTheWire) {
  // Keys beside the four are skipped; a null id token is no id token; the array form is positional.
  auto extra = plan_tokens::from_token_response(
      R"({"token_type":"Bearer","scope":"a b","access_token":"a","refresh_token":"r","id_token":null,"expires_in":60})",
      nullptr, clock_);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->expires_at, NOW + 60);
  EXPECT_FALSE(extra->account_id);

  auto positional = plan_tokens::from_token_response(R"(["a","r",null,120])", nullptr, clock_);
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->access_token.expose(), "a");
  EXPECT_EQ(positional->expires_at, NOW + 120);

  auto empty_object = json::from_json<TokenGrantResponse>("{}");
  ASSERT_TRUE(empty_object);
  EXPECT_FALSE(empty_object->access_token || empty_object->refresh_token || empty_object->id_token ||
               empty_object->expires_in);
  auto empty_array = json::from_json<TokenGrantResponse>("[]");
  ASSERT_TRUE(empty_array);

  auto twice = json::from_json<TokenGrantResponse>(R"({"access_token":"a","access_token":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("duplicate field `access_token`"), std::string::npos)
      << twice.error().message();
}

TEST(PlanTokenClaims, JwtShapes) {
  struct Case {
    std::string token;
    bool readable;
  };
  const std::string payload = b64url(R"({"sub":"s","exp":5})");
  const Case cases[] = {
      {"h." + payload + ".sig", true},
      {"h." + payload + ".sig.extra.parts", true},
      {"h." + payload + ".sig.", true},
      {"h." + payload, false},
      {"h." + payload + ".", false},
      {"." + payload + ".sig", false},
      {"h..sig", false},
      {"", false},
      {"h." + payload + "=.sig", false},  // padding refused
      {"h." + payload + "+.sig", false},  // not the URL-safe alphabet
      {"h." + b64url("not json") + ".sig", false},
      {"h." + b64url(R"({"sub":"s"} x)") + ".sig", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claims::decode_id_token(c.token).has_value(), c.readable) << c.token;
  }
  // "eyJ" with a stray low bit in the last character would decode like "eyI": refused.
  EXPECT_EQ(claims::base64url_decode("eyI"), std::optional<std::string>("{\""));
  EXPECT_EQ(claims::base64url_decode("eyJ"), std::nullopt);
  EXPECT_EQ(claims::base64url_decode("e"), std::nullopt);
}

TEST(PlanTokenClaims, ClaimReaders) {
  const std::string ns = std::string(claims::CHATGPT_AUTH_CLAIM);
  ASSERT_EQ(ns.size(), 27u);

  auto only_sub = claims::decode_id_token(jwt(R"({"sub":"u1"})"));
  ASSERT_TRUE(only_sub);
  EXPECT_EQ(only_sub->sub, "u1");
  EXPECT_FALSE(only_sub->email || only_sub->auth);

  auto account = claims::read_id_token_claims(
      jwt(R"({"email":"a@b.c",")" + ns + R"(":{"chatgpt_account_id":"acc-7"},"other":[1,2]})"));
  ASSERT_TRUE(account);
  EXPECT_EQ(account->chatgpt_account_id, "acc-7");
  EXPECT_EQ(account->email, "a@b.c");

  auto empty_claim = claims::decode_id_token(jwt(R"({")" + ns + R"(":{}})"));
  ASSERT_TRUE(empty_claim && empty_claim->auth);
  EXPECT_FALSE(empty_claim->auth->chatgpt_account_id);

  // A key that differs by case or by one character is just another key.
  std::string near = ns;
  near[8] = 'A';
  auto skipped = claims::read_id_token_claims(jwt(R"({")" + near + R"(":{"chatgpt_account_id":"x"}})"));
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->chatgpt_account_id);

  EXPECT_FALSE(claims::decode_id_token(jwt(R"({"email":5})")));
  EXPECT_FALSE(claims::decode_id_token(jwt(R"({")" + ns + R"(":"text"})")));

  struct ExpCase {
    std::string payload;
    std::optional<std::int64_t> exp;
  };
  const ExpCase exp_cases[] = {
      {R"({"exp":1900000000})", 1900000000},
      {R"({"exp":-5})", -5},
      {R"({"exp":1.7e9})", std::nullopt},
      {R"({"exp":"1900000000"})", std::nullopt},
      {R"({"exp":9223372036854775808})", std::nullopt},
      {R"({"exp":null})", std::nullopt},
      {R"({"iat":1})", std::nullopt},
  };
  for (const auto& c : exp_cases) {
    auto exp = claims::decode_jwt_payload(jwt(c.payload));
    EXPECT_EQ(exp ? std::optional<std::int64_t>(*exp) : std::nullopt, c.exp) << c.payload;
    if (!exp) {
      EXPECT_EQ(exp.error().kind, PlanAuthError::Kind::BadResponse);
    }
  }
}

TEST(StoredPlanTokensForm, WrittenCompactInOrderAndReadBack) {
  StoredPlanTokens bare;
  bare.refresh_token = "r-1";
  EXPECT_EQ(plan_tokens::write_stored(bare), R"({"refresh_token":"r-1","account_id":null,"label":null})");

  StoredPlanTokens full;
  full.refresh_token = "r\"2";
  full.account_id = "acc";
  full.label = "me@example.com";
  full.resource_url = "https://api.example.com";
  const std::string text = plan_tokens::write_stored(full);
  EXPECT_EQ(text,
            R"({"refresh_token":"r\"2","account_id":"acc","label":"me@example.com","resource_url":"https://api.example.com"})");
  auto back = plan_tokens::read_stored(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->refresh_token, "r\"2");
  EXPECT_EQ(back->resource_url, "https://api.example.com");

  auto minimal = plan_tokens::read_stored(R"({"refresh_token":"r","accountId":"elsewhere","extra":{"a":[1]}})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->account_id || minimal->label || minimal->resource_url);

  auto missing = plan_tokens::read_stored(R"({"account_id":"a"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `refresh_token` at line 1 column 18");
}

class PlanTokenStoreTest : public testing::Test {
 protected:
  PlanTokenStoreTest() : keychain_([] { return std::unexpected(platform::SecretStoreError{}); }) {
    keychain_.install_default(store_);
  }
  const PlanProvider& chatgpt_ = plan_provider(PlanProviderId::ChatGpt);
  std::shared_ptr<platform::MemorySecretStore> store_ = std::make_shared<platform::MemorySecretStore>();
  keyring::Keychain keychain_;
};

TEST_F(PlanTokenStoreTest, StoreLoadForget) {
  PlanTokens tokens;
  tokens.refresh_token = SecretString("refresh-abc");
  tokens.access_token = SecretString("access-never-stored");
  tokens.account_id = "acc";
  ASSERT_TRUE(plan_tokens::store(chatgpt_, StoredPlanTokens::from_tokens(tokens), keychain_));
  EXPECT_EQ(store_->kind_of("brisklode-providers", "openai-plan.v1"), platform::SecretStore::EntryKind::Blob);
  EXPECT_EQ(store_->get_blob("brisklode-providers", "openai-plan.v1")->expose(),
            R"({"refresh_token":"refresh-abc","account_id":"acc","label":null})");

  auto loaded = plan_tokens::load(chatgpt_, keychain_);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->refresh_token, "refresh-abc");
  EXPECT_FALSE(plan_tokens::load(plan_provider(PlanProviderId::Xai), keychain_).value().has_value());

  ASSERT_TRUE(plan_tokens::forget(chatgpt_, keychain_));
  EXPECT_FALSE(plan_tokens::load(chatgpt_, keychain_).value().has_value());
  EXPECT_TRUE(plan_tokens::forget(chatgpt_, keychain_));  // nothing left: still fine
}

TEST_F(PlanTokenStoreTest, StoreFailuresCarryTheirLabels) {
  StoredPlanTokens huge;
  huge.refresh_token = std::string(3000, 'r');
  auto too_large = plan_tokens::store(chatgpt_, huge, keychain_);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(),
            "persist plan tokens: 3051 bytes exceeds the 2560 this OS keychain accepts per credential");

  store_->inject_failure(platform::MemorySecretStore::Op::Get, {platform::SecretStoreErrorKind::Platform, "gone"});
  auto read = plan_tokens::load(plan_provider(PlanProviderId::Kimi), keychain_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "OS keychain not available: read Kimi plan tokens: credential store failure: gone");

  store_->inject_failure(platform::MemorySecretStore::Op::Remove, {platform::SecretStoreErrorKind::Platform, "gone"});
  auto forgot = plan_tokens::forget(plan_provider(PlanProviderId::MiniMax), keychain_);
  ASSERT_FALSE(forgot);
  EXPECT_EQ(forgot.error().message(),
            "OS keychain not available: delete MiniMax plan tokens: credential store failure: gone");
}

// A damaged record may still hold a live refresh token: the warning names the provider and what is
// wrong with the record, never a byte of what it holds.
TEST_F(PlanTokenStoreTest, UnreadableRecordIsNotConnectedAndLogsNoneOfItsContents) {
  const std::string damaged[] = {
      R"("rt-SECRET-0001")",
      R"({"refresh_token":"rt-SECRET-0001","label":424242})",
      R"({"refresh_token":"rt-SECRET-0001","account_id":"rt-SECRET-0002","account_id":"x"})",
      R"({"account_id":"rt-SECRET-0001"})",
      R"(["rt-SECRET-0001",7,null])",
      R"({"refresh_token":"rt-SECRET-0001")",
      "rt-SECRET-0001",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    store_->plant("brisklode-providers", "openai-plan.v1", text, platform::SecretStore::EntryKind::Blob);
    log::Capture capture;
    auto loaded = plan_tokens::load(chatgpt_, keychain_);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "corvane_settings::plan");
    EXPECT_EQ(records[0].message, "stored plan credentials are unreadable; reporting not connected");
    EXPECT_EQ(*records[0].field("provider"), "ChatGPT");
    const std::string line = log::format_line(records[0].target, records[0].message, {}) + *records[0].field("error");
    for (const char* secret : {"SECRET", "424242", "rt-"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    // Left in place for the next store or forget to replace.
    EXPECT_TRUE(store_->contains("brisklode-providers", "openai-plan.v1"));
  }
}

TEST_F(PlanTokenStoreTest, PlanBlobThatIsNotUtf8IsDiscarded) {
  store_->plant("brisklode-providers", "xai-plan.v1", "\xff{}", platform::SecretStore::EntryKind::Blob);
  log::Capture capture;
  auto loaded = plan_tokens::load(plan_provider(PlanProviderId::Xai), keychain_);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(*capture.records()[0].field("what"), "plan tokens");
  EXPECT_FALSE(store_->contains("brisklode-providers", "xai-plan.v1"));
}

TEST(PlanCallAuthAndHeaders, CopiesAndJoins) {
  PlanTokens tokens;
  tokens.access_token = SecretString("at-1");
  tokens.account_id = "acc";
  PlanCallAuth auth = plan_tokens::call_auth(tokens, "https://chatgpt.example/backend-api");
  EXPECT_EQ(auth.base_url, "https://chatgpt.example/backend-api");
  EXPECT_EQ(auth.account_id, "acc");
  EXPECT_EQ(auth.access_token.expose(), "at-1");
  EXPECT_EQ(tokens.access_token.expose(), "at-1");
  EXPECT_EQ(http_auth::bearer_header("tok").expose(), "Bearer tok");
}

}  // namespace
}  // namespace corvane::settings

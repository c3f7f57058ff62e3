#include "settings/secret_redact.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvane::settings {
namespace {

struct RedactCase {
  const char* name;
  std::string input;
  std::string expected;
};

const std::vector<RedactCase>& redact_cases() {
  static const std::vector<RedactCase> cases = {
      {"empty", "", ""},
      {"nothing to mask", "upstream returned 502: bad gateway", "upstream returned 502: bad gateway"},
      // Authorization header lines keep the name, the colon and the scheme word.
      {"authorization bearer", "Authorization: Bearer abcdefghijklmnopqrst",
       "Authorization: Bearer [REDACTED]"},
      {"authorization lower case", "authorization: bearer abcdefghijklmnopqrst",
       "authorization: bearer [REDACTED]"},
      {"authorization basic", "Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: Basic [REDACTED]"},
      {"authorization 8 characters", "Authorization: Bearer abcdefgh", "Authorization: Bearer [REDACTED]"},
      {"authorization 7 characters", "Authorization: Bearer abcdefg", "Authorization: Bearer abcdefg"},
      // Bearer tokens elsewhere need 12 characters; the word keeps its case.
      {"bearer 11 characters", "got BEARER abcdefghijk back", "got BEARER abcdefghijk back"},
      {"bearer 12 characters", "got BEARER abcdefghijkl back", "got BEARER [REDACTED] back"},
      {"bearer inside a word", "xBearer abcdefghijklmnop", "xBearer abcdefghijklmnop"},
      // "sk-" keys go whole, prefix included.
      {"sk key 12", "key sk-abcdefghijkl end", "key [REDACTED] end"},
      {"sk key 11", "key sk-abcdefghijk end", "key sk-abcdefghijk end"},
      {"sk key with dashes", "sk-or-v1-0123456789abcdef", "[REDACTED]"},
      {"sk key in an assignment", "api_key=sk-proj-abcdefghijklmnop", "api_key=[REDACTED]"},
      // Assignments keep the name, the separator and the quotes.
      {"json member ending in token", R"({"access_token":"abcdefghij","n":1})",
       R"({"access_token":"[REDACTED]","n":1})"},
      {"json member with spaces", R"({"refresh_token" : "abcdef"})", R"({"refresh_token" : "[REDACTED]"})"},
      {"value of 5 is left", R"({"access_token":"abcde"})", R"({"access_token":"abcde"})"},
      {"plural is no assignment", "tokens=abcdefghijkl", "tokens=abcdefghijkl"},
      {"value ends at a comma", "password=hunter22,user=bob", "password=[REDACTED],user=bob"},
      {"value ends at white space", "secret: s3cr3tvalue and more", "secret: [REDACTED] and more"},
      {"value ends at a brace", "{api-key:'abcdefgh'}", "{api-key:'[REDACTED]'}"},
      {"name in any case", "API_KEY = abcdefgh", "API_KEY = [REDACTED]"},
      // Unicode mode: \s and \b are Unicode's, and case folding is Unicode's.
      {"no-break space is white space", "Authorization:\u00a0Bearer\u00a0abcdefghij",
       "Authorization:\u00a0Bearer\u00a0[REDACTED]"},
      {"em space after Bearer", "Bearer\u2003abcdefghijklmn", "Bearer\u2003[REDACTED]"},
      {"letter before Bearer is a word character", "\u00e9Bearer abcdefghijklmn", "\u00e9Bearer abcdefghijklmn"},
      {"kelvin sign folds to k", "to\u212Aen=abcdefgh", "to\u212Aen=[REDACTED]"},
      // Bytes that are not UTF-8 never match, but do not stop the rest from being masked.
      {"invalid UTF-8 around a secret", "\xff\xfe password=hunter22 \xc3", "\xff\xfe password=[REDACTED] \xc3"},
      {"several matches", "Bearer abcdefghijklmnop and Bearer qrstuvwxyz0123",
       "Bearer [REDACTED] and Bearer [REDACTED]"},
  };
  return cases;
}

// Remembered values are process-wide: every test here starts and ends with none.
class SecretRedact : public ::testing::Test {
 protected:
  void SetUp() override { secret_redact::forget_all(); }
  void TearDown() override { secret_redact::forget_all(); }
};

TEST_F(SecretRedact, MasksEachKindOfSecretAndKeepsTheRest) {
  for (const auto& c : redact_cases()) {
    EXPECT_EQ(secret_redact::redact(c.input), c.expected) << c.name;
  }
}

TEST_F(SecretRedact, RedactingTwiceChangesNothingMore) {
  for (const auto& c : redact_cases()) {
    std::string once = secret_redact::redact(c.input);
    EXPECT_EQ(secret_redact::redact(once), once) << c.name;
  }
}

TEST_F(SecretRedact, ConcurrentFirstCallsAllGetTheCompiledPatterns) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] { results[i] = secret_redact::redact("Authorization: Bearer abcdefghijkl"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "Authorization: Bearer [REDACTED]");
}

TEST_F(SecretRedact, MasksRememberedValuesInEveryEncodedForm) {
  // A key of no known shape, with the characters that JSON and URLs encode.
  secret_redact::remember(R"(Kx9/p+q=r"s\z)");
  secret_redact::remember("open sesame 4711");
  secret_redact::remember(R"(tok\u00e9n-98765)");  // stored with an escape; appears decoded
  secret_redact::remember("abc%2Fdef%3D12345");    // stored percent-encoded; appears decoded
  secret_redact::remember("abc1234");              // too short to be told from ordinary text
  const std::vector<RedactCase> cases = {
      {"as stored", R"(got Kx9/p+q=r"s\z back)", "got [REDACTED] back"},
      {"twice", R"(Kx9/p+q=r"s\z,Kx9/p+q=r"s\z)", "[REDACTED],[REDACTED]"},
      {"json escaped", R"({"detail":"Kx9/p+q=r\"s\\z"})", R"({"detail":"[REDACTED]"})"},
      {"json escaped solidus", R"({"detail":"Kx9\/p+q=r\"s\\z"})", R"({"detail":"[REDACTED]"})"},
      {"percent upper", "GET /v1?key=Kx9%2Fp%2Bq%3Dr%22s%5Cz&x=1", "GET /v1?key=[REDACTED]&x=1"},
      {"percent lower", "key=Kx9%2fp%2bq%3dr%22s%5cz", "key=[REDACTED]"},
      {"form encoded space", "q=open+sesame+4711&r=2", "q=[REDACTED]&r=2"},
      {"percent encoded space", "q=open%20sesame%204711", "q=[REDACTED]"},
      {"json unescaped", "it was tok\u00e9n-98765.", "it was [REDACTED]."},
      {"json escaped as stored", R"(it was tok\u00e9n-98765.)", "it was [REDACTED]."},
      {"percent decoded", "path abc/def=12345 seen", "path [REDACTED] seen"},
      {"a prefix is not the value", "Kx9/p+q=r and open sesame", "Kx9/p+q=r and open sesame"},
      {"a short value is not remembered", "abc1234 stays", "abc1234 stays"},
      {"then the patterns", "open sesame 4711 Bearer abcdefghijklmnop", "[REDACTED] Bearer [REDACTED]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secret_redact::redact(c.input), c.expected) << c.name;
  }
}

TEST_F(SecretRedact, KeepsOnlyTheMostRecentValues) {
  auto value = [](std::size_t i) { return "remembered-value-" + std::to_string(i); };
  for (std::size_t i = 0; i <= secret_redact::MAX_REMEMBERED; ++i) secret_redact::remember(value(i));
  secret_redact::remember(value(1));  // already held: no new slot
  EXPECT_EQ(secret_redact::redact(value(0)), value(0));
  EXPECT_EQ(secret_redact::redact(value(1)), "[REDACTED]");
  EXPECT_EQ(secret_redact::redact(value(secret_redact::MAX_REMEMBERED)), "[REDACTED]");
  secret_redact::forget_all();
  EXPECT_EQ(secret_redact::redact(value(1)), value(1));
}

}  // namespace
}  // namespace corvane::settings

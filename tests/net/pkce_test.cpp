// The sign-in secrets (random tokens, the PKCE pair, the state check), the form encoding of sign-in
// queries, the rule for where a secret may be sent, and the loopback reply's header block.
#include "net/pkce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "net/form_encoding.h"
#include "net/loopback.h"
#include "net/secret_address.h"

namespace corvane::net::pkce_test {

// Hands out the given bytes in order, then zeros.
RandomSource scripted(std::vector<std::uint8_t> bytes) {
  auto at = std::make_shared<std::size_t>(0);
  return [bytes = std::move(bytes), at](std::span<std::uint8_t> out) {
    for (auto& b : out) b = *at < bytes.size() ? bytes[(*at)++] : 0;
  };
}

// RFC 7636 appendix B: the 32 octets, the verifier made of them and its S256 challenge.
const std::vector<std::uint8_t> kAppendixB = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                              125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                              191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
constexpr std::string_view kAppendixBVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kAppendixBChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

TEST(Pkce, Rfc7636AppendixB) {
  EXPECT_EQ(oauth::random_token(32, scripted(kAppendixB)), kAppendixBVerifier);
  EXPECT_EQ(pkce::challenge_of(kAppendixBVerifier), kAppendixBChallenge);
}

TEST(Pkce, NewPairIsAFreshVerifierAndItsChallenge) {
  const PkcePair a = pkce::new_pair();
  const PkcePair b = pkce::new_pair();
  EXPECT_EQ(a.verifier.size(), 86u);
  EXPECT_EQ(a.challenge.size(), 43u);
  EXPECT_EQ(a.challenge, pkce::challenge_of(a.verifier));
  EXPECT_NE(a.verifier, b.verifier);
  // The pair takes its 64 bytes from the source it is given.
  std::vector<std::uint8_t> bytes(64);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const PkcePair c = pkce::new_pair(scripted(bytes));
  EXPECT_EQ(c.verifier, oauth::random_token(64, scripted(bytes)));
}

TEST(RandomToken, LengthsAndAlphabet) {
  const std::pair<std::size_t, std::size_t> sizes[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {16, 22}, {32, 43}, {64, 86}};
  for (const auto& [bytes, chars] : sizes) {
    // All-ones bytes would encode as "/" and "+" in the standard alphabet: the URL-safe one must show.
    const std::string ones = oauth::random_token(bytes, scripted(std::vector<std::uint8_t>(bytes, 0xFF)));
    const std::string live = oauth::random_token(bytes);
    for (const std::string& token : {ones, live}) {
      EXPECT_EQ(token.size(), chars) << bytes;
      EXPECT_EQ(token.find_first_of("=+/"), std::string::npos) << token;
    }
  }
  EXPECT_EQ(oauth::random_token(3, scripted({0xFB, 0xFF, 0xBF})), "-_-_");
  EXPECT_EQ(oauth::random_state(scripted(kAppendixB)), kAppendixBVerifier);
  EXPECT_NE(oauth::random_state(), oauth::random_state());
}

TEST(StateMismatch, RefusesAllButAnEqualReturn) {
  struct Case {
    std::optional<std::string_view> expected, returned;
    bool mismatch;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {std::nullopt, "anything", false},  // nothing was sent, so nothing is compared
      {"abc", std::nullopt, true},
      {"abc", "abc", false},
      {"abc", "abcd", true},
      {"abcdef", "abcdeg", true},  // only the last byte differs
      {"xbcdef", "abcdef", true},  // only the first
      {"", "", false},
      {"", "a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oauth_callback::state_mismatch(c.expected, c.returned), c.mismatch)
        << c.expected.value_or("<none>") << " / " << c.returned.value_or("<none>");
  }
}

TEST(FormEncoding, HtmlFormRules) {
  EXPECT_EQ(form_escape("AZaz09*-._"), "AZaz09*-._");
  EXPECT_EQ(form_escape("a b"), "a+b");
  EXPECT_EQ(form_escape("http://localhost:1455/auth/callback"), "http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback");
  EXPECT_EQ(form_escape("~+&=%"), "%7E%2B%26%3D%25");
  EXPECT_EQ(form_escape("\xC3\xA9\n"), "%C3%A9%0A");
  const FormPair pairs[] = {{"scope", "openid grok-cli:access"}, {"", ""}, {"k", "v"}};
  EXPECT_EQ(form_urlencoded(pairs), "scope=openid+grok-cli%3Aaccess&=&k=v");
  EXPECT_EQ(form_urlencoded({}), "");
}

TEST(MayCarrySecret, HttpsAnywhereHttpOnlyHere) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://api.example.test/v1", true},
      {"HTTPS://api.example.test", true},
      {"https://api.example.test:8443/x?q=1", true},
      {"http://api.example.test", false},
      {"http://127.0.0.1:8443", true},
      {"http://127.4.5.6/", true},
      {"http://localhost:1455/auth/callback", true},
      {"http://LOCALHOST/", true},
      {"http://[::1]:9/", true},
      {"http://[::2]/", false},
      {"http://128.0.0.1/", false},
      {"http://localhost.example.test/", false},
      {"http://0x7f.1/", true},  // 127.0.0.1 in another number form
      {"https://user:pw@api.example.test/", false},
      {"https://user@api.example.test/", false},
      {"ws://127.0.0.1/", false},
      {"wss://api.example.test/", false},
      {"https:/api.example.test", false},
      {" https://api.example.test", false},
      {"https://api.example.test\\x", false},
      {"https://", false},
      {"", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(may_carry_secret(url), allowed) << url;
}

TEST(LoopbackHeaderLines, NameColonValueCrLf) {
  EXPECT_EQ(loopback::header_lines({}), "");
  EXPECT_EQ(loopback::header_lines({{"A", "1"}, {"Access-Control-Allow-Origin", "https://x.test"}}),
            "A: 1\r\nAccess-Control-Allow-Origin: https://x.test\r\n");
}

}  // namespace corvane::net::pkce_test

// Failed-call texts: the provider's words read out of OpenRouter and plan error bodies, cleaned and
// bounded, and the one-line text around them.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "router/upstream_http.h"
#include "settings/endpoint_kind.h"

namespace corvane::router::upstream_http_test {

using settings::EndpointKind;

struct DetailCase {
  const char* name;
  std::string body;
  std::optional<std::string> detail;
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kDash = " \xE2\x80\x94 ";

TEST(UpstreamHttp, OpenRouterErrorDetail) {
  const DetailCase cases[] = {
      {"inner raw message with provider",
       R"({"error":{"message":"A","metadata":{"raw":"{\"error\":{\"message\":\"B\"}}","provider_name":"P"}}})",
       "A" + kDash + "P: B"},
      {"inner top-level message of raw", R"({"error":{"message":"A","metadata":{"raw":"{\"message\":\"C\"}"}}})",
       "A" + kDash + "C"},
      {"raw whose message is not a string stays as it is",
       R"({"error":{"message":"A","metadata":{"raw":"{\"error\":{\"message\":5}}","provider_name":"P"}}})",
       "A" + kDash + R"(P: {"error":{"message":5}})"},
      {"raw that is not JSON", R"({"error":{"message":"A","metadata":{"raw":"upstream said no","provider_name":"P"}}})",
       "A" + kDash + "P: upstream said no"},
      {"blank raw", R"({"error":{"message":"A","metadata":{"raw":"  \t ","provider_name":"P"}}})", "A"},
      {"raw not a string", R"({"error":{"message":"A","metadata":{"raw":{"x":1},"provider_name":"P"}}})", "A"},
      {"blank provider name", R"({"error":{"message":"A","metadata":{"raw":"B","provider_name":" "}}})",
       "A" + kDash + "B"},
      {"texts used untrimmed", R"({"error":{"message":" A ","metadata":{"raw":" B ","provider_name":" P "}}})",
       " A " + kDash + " P :  B "},
      {"top-level message", R"({"message":"M"})", "M"},
      {"numeric /error/message blocks the top-level message", R"({"error":{"message":5},"message":"M"})",
       std::nullopt},
      {"error without message falls back", R"({"error":{"code":400},"message":"M"})", "M"},
      {"error that is not an object falls back", R"({"error":"x","message":"M"})", "M"},
      {"no message at all", R"({"error":{"code":400}})", std::nullopt},
      {"empty message", R"({"error":{"message":""}})", std::nullopt},
      {"only controls", R"({"error":{"message":"\r\n\t"}})", std::nullopt},
      {"empty body", "", std::nullopt},
      {"blank body", "  ", std::nullopt},
      {"not JSON", "<html>Bad Gateway</html>", std::nullopt},
      {"CR, LF, tab and C1 controls dropped", R"({"error":{"message":"line1\r\nline2\tx\u0085y\u007f"}})",
       "line1line2xy"},
      {"key masked", R"({"error":{"message":"bad key sk-or-v1-abcdefghijklmnop0123"}})", "bad key [REDACTED]"},
      {"1,000 characters keep 300", R"({"error":{"message":")" + repeat("\xC3\xA9", 1000) + R"("}})",
       repeat("\xC3\xA9", 300)},
  };
  for (const DetailCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upstream_http::openrouter_error_detail(c.body), c.detail);
  }
}

struct StatusCase {
  EndpointKind kind;
  std::uint16_t status;
  std::string body;
  std::string text;
};

TEST(UpstreamHttp, FailedCallTexts) {
  const std::string m = R"({"error":{"message":"M"}})";
  const StatusCase cases[] = {
      {EndpointKind::OpenRouter, 404, "", "openrouter HTTP 404: request rejected"},
      {EndpointKind::MinimaxPlan, 502, R"({"base_resp":{"status_code":1}})", "minimax_plan HTTP 502: upstream server error"},
      {EndpointKind::OpenRouter, 429, m, "openrouter HTTP 429: rate limited (M)"},
      {EndpointKind::OpenRouter, 400, m, "openrouter HTTP 400: bad request (M)"},
      {EndpointKind::OpenRouter, 401, m, "openrouter HTTP 401: authentication failed (M)"},
      {EndpointKind::XaiPlan, 403, m, "xai_plan HTTP 403: authentication failed (M)"},
      {EndpointKind::OpenRouter, 500, m, "openrouter HTTP 500: upstream server error (M)"},
      {EndpointKind::OpenRouter, 599, "", "openrouter HTTP 599: upstream server error"},
      {EndpointKind::OpenRouter, 600, "", "openrouter HTTP 600: request rejected"},
      {EndpointKind::OpenRouter, 499, "", "openrouter HTTP 499: request rejected"},
      {EndpointKind::OpenRouter, 402, "not json", "openrouter HTTP 402: request rejected"},
      // Plan bodies are read by the plan error form: "message" in "error" or at the top, else "detail".
      {EndpointKind::KimiPlan, 400, R"({"error":{"message":"bad\nthing sk-abcdefghijklmnopqrst"}})",
       "kimi_plan HTTP 400: bad request (badthing [REDACTED])"},
      {EndpointKind::OpenAiPlan, 403, R"({"detail":"not allowed"})", "openai_plan HTTP 403: authentication failed (not allowed)"},
      {EndpointKind::XaiPlan, 429, R"({"error":{"metadata":{"raw":"x"}}})", "xai_plan HTTP 429: rate limited"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(upstream_http::classify_status(c.kind, c.status, c.body), c.text);
  }
}

TEST(UpstreamHttp, LongTextsAreCutOnACharacterBoundary) {
  // 300 three-byte characters survive the detail's character limit; the whole text must then be cut.
  const std::string detail = repeat("\xE2\x82\xAC", 400);
  const std::string text =
      upstream_http::classify_status(EndpointKind::OpenRouter, 400, R"({"error":{"message":")" + detail + R"("}})");
  const std::string prefix = "openrouter HTTP 400: bad request (";
  EXPECT_EQ(text, prefix + repeat("\xE2\x82\xAC", 158) + "\xE2\x80\xA6");
  EXPECT_EQ(text.size(), 511u);
}

TEST(UpstreamHttp, SanitizeDetail) {
  EXPECT_EQ(upstream_http::sanitize_detail("a\tb\nc"), "abc");
  EXPECT_EQ(upstream_http::sanitize_detail("\x01\x7f"), std::nullopt);
  EXPECT_EQ(upstream_http::sanitize_detail(""), std::nullopt);
  // Bytes that are not UTF-8 come out as replacement characters, never as broken text.
  EXPECT_EQ(upstream_http::sanitize_detail("a\xff"), "a\xEF\xBF\xBD");
}

}  // namespace corvane::router::upstream_http_test

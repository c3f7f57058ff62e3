// RouterError's renderings: display text, compact text with its 512-byte cap, retry classification, the
// text budget they share, and context-overflow recognition.
#include <chrono>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "router/router_error.h"
#include "router/print.h"
#include "router/text.h"
#include "settings/endpoint_kind.h"

namespace corvane::router::router_error_test {

using namespace std::chrono_literals;
using settings::EndpointKind;
using E = RouterError;

struct Row {
  RouterError error;
  std::string display;
  std::string compact;
  bool retryable;
};

TEST(RouterError, EveryVariantRendersAndClassifies) {
  const Row rows[] = {
      {E::Network{"connect: refused"}, "network error: connect: refused", "network: connect: refused", true},
      {E::StreamEndedWithoutTerminator{"[DONE]"},
       "stream ended without [DONE]: the response or tool call may have been truncated before completion, and any "
       "intended tool did not run. Do not repeat the same-sized generation; retry in substantially smaller bounded "
       "chunks",
       "stream ended without [DONE]: may have been truncated; any intended tool did not run", true},
      {E::Auth{EndpointKind::KimiPlan, "expired"}, "authentication failed: expired", "auth [kimi_plan]: expired",
       false},
      {E::UpstreamUnavailable{"openai/gpt-5", "azure"}, "upstream unavailable: azure for model openai/gpt-5",
       "upstream unavailable: azure for openai/gpt-5", true},
      {E::GenerationFailed{"boom"}, "upstream generation failed: boom", "upstream generation failed: boom", true},
      {E::Overloaded{"busy"}, "upstream overloaded: busy", "upstream overloaded: busy", true},
      {E::RateLimited{EndpointKind::OpenAiPlan, std::nullopt, std::nullopt}, "rate limited",
       "rate limited [openai_plan]", true},
      {E::BadRequest{"openrouter HTTP 400: bad request"}, "bad request: openrouter HTTP 400: bad request",
       "openrouter HTTP 400: bad request", false},
      {E::InsufficientCredits{"top up"}, "insufficient credits: top up", "insufficient credits: top up", false},
      {E::ParseError{"invalid usage.cost"}, "parse error: invalid usage.cost", "parse: invalid usage.cost", false},
      {E::InvalidToolCallArgs{2, "edit", "EOF while parsing"}, "tool call `edit` arguments were not valid JSON: EOF while parsing",
       "invalid tool-call args [2] `edit`: EOF while parsing", true},
      {E::ConfigError{"api_base_url must use https"}, "configuration error: api_base_url must use https",
       "config: api_base_url must use https", false},
      {E::QueueExhausted{120s}, "router queue saturated; waited 120s for a concurrency permit",
       "queue saturated: waited 120000ms for permit", true},
      {E::EventLog{"writer-actor channel closed unexpectedly"},
       "event log persist failed: writer-actor channel closed unexpectedly",
       "event log: writer-actor channel closed unexpectedly", false},
  };
  static_assert(std::variant_size_v<RouterError::Variant> == std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.display);
    EXPECT_EQ(static_cast<std::size_t>(r.error.kind()), i);
    EXPECT_EQ(r.error.message(), r.display);
    EXPECT_EQ(r.error.short_text(), r.compact);
    EXPECT_EQ(r.error.is_retryable(), r.retryable);
  }
  // An empty text leaves the prefix alone; an empty BadRequest leaves nothing.
  EXPECT_EQ(RouterError(E::ParseError{""}).short_text(), "parse: ");
  EXPECT_EQ(RouterError(E::BadRequest{""}).short_text(), "");
}

TEST(RouterError, RateLimitedTexts) {
  struct Case {
    std::optional<std::chrono::nanoseconds> retry_after;
    std::optional<std::int64_t> reset_at;
    std::string compact;
    std::string display;
  };
  const Case cases[] = {
      {1900ms, std::nullopt, "rate limited [xai_plan] (retry after 1s)", "rate limited"},
      {999ms, std::nullopt, "rate limited [xai_plan] (retry after 0s)", "rate limited"},
      {std::nullopt, 1767225600, "rate limited [xai_plan] (window resets at unix 1767225600)",
       "rate limited until 2026-01-01T00:00:00Z"},
      {30s, 1767225600, "rate limited [xai_plan] (retry after 30s) (window resets at unix 1767225600)",
       "rate limited until 2026-01-01T00:00:00Z"},
      {std::nullopt, -86400, "rate limited [xai_plan] (window resets at unix -86400)",
       "rate limited until 1969-12-31T00:00:00Z"},
      // The last second of year 9999 still has a date; year 10000 does not.
      {std::nullopt, 253402300799, "rate limited [xai_plan] (window resets at unix 253402300799)",
       "rate limited until 9999-12-31T23:59:59Z"},
      {std::nullopt, 253402300800, "rate limited [xai_plan] (window resets at unix 253402300800)", "rate limited"},
      {std::nullopt, INT64_MIN, "rate limited [xai_plan] (window resets at unix -9223372036854775808)",
       "rate limited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compact);
    const RouterError e = E::RateLimited{EndpointKind::XaiPlan, c.retry_after, c.reset_at};
    EXPECT_EQ(e.short_text(), c.compact);
    EXPECT_EQ(e.message(), c.display);
  }
}

TEST(RouterError, WaitTexts) {
  struct Case {
    std::chrono::nanoseconds waited;
    std::string display;  // the duration inside the display text
    std::string millis;   // the compact text's figure
  };
  const Case cases[] = {
      {120s, "120s", "120000"},         {1500ms, "1.5s", "1500"},
      {1s + 1ns, "1.000000001s", "1000"}, {250ms, "250ms", "250"},
      {1500us, "1.5ms", "1"},            {12us, "12\xC2\xB5s", "0"},
      {999ns, "999ns", "0"},              {0ns, "0ns", "0"},
      {-5s, "0ns", "0"},
      {std::chrono::nanoseconds(INT64_MAX), "9223372036.854775807s", "9223372036854"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(format_duration(c.waited), c.display);
    const RouterError e = E::QueueExhausted{c.waited};
    EXPECT_EQ(e.message(), "router queue saturated; waited " + c.display + " for a concurrency permit");
    EXPECT_EQ(e.short_text(), "queue saturated: waited " + c.millis + "ms for permit");
  }
}

TEST(TruncateEllipsis, Budgets) {
  const std::string e = "\xE2\x80\xA6";        // the ellipsis
  const std::string two = "\xC3\xA9";          // é
  const std::string three = "\xE2\x82\xAC";    // €
  struct Case {
    std::string text;
    std::size_t budget;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", 0, ""},
      {"", 0, ""},
      {two + "x", 1, ""},
      {two + "x", 2, two},
      {"abcd", 3, e},
      {"abc", 3, "abc"},
      {std::string(600, 'a'), 512, std::string(509, 'a') + e},
      {std::string(512, 'a'), 512, std::string(512, 'a')},
      // Byte 509 falls inside a three-byte character: the cut moves back to its start.
      {std::string(508, 'a') + three + "tail", 512, std::string(508, 'a') + e},
      {std::string(507, 'a') + three + "tail", 512, std::string(507, 'a') + e},
      {std::string(506, 'a') + three + "tail", 512, std::string(506, 'a') + three + e},
      {std::string(300, 'a'), 256, std::string(253, 'a') + e},
      {std::string(300, 'a'), 200, std::string(197, 'a') + e},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    SCOPED_TRACE(c.budget);
    EXPECT_EQ(text::truncate_ellipsis(c.text, c.budget), c.expected);
  }
}

// Random multi-byte texts around the cap: the compact text is at most 512 bytes, valid UTF-8, a prefix of
// the uncut text, and ends in an ellipsis exactly when it was cut.
TEST(TruncateEllipsis, CapPropertyOnRandomText) {
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", " "};
  const std::string e = "\xE2\x80\xA6";
  std::mt19937 rng(24);
  for (int round = 0; round < 2000; ++round) {
    std::string detail;
    const std::size_t target = 480 + rng() % 80;
    while (detail.size() < target) detail += pieces[rng() % std::size(pieces)];
    const std::string full = "parse: " + detail;
    const std::string cut = RouterError(E::ParseError{detail}).short_text();
    ASSERT_LE(cut.size(), 512u);
    ASSERT_TRUE(corvane::utf8::is_valid(cut));
    if (full.size() <= 512) {
      ASSERT_EQ(cut, full);
    } else {
      ASSERT_EQ(cut.substr(cut.size() - 3), e);
      const std::string kept = cut.substr(0, cut.size() - 3);
      ASSERT_EQ(full.compare(0, kept.size(), kept), 0);
      ASSERT_GE(kept.size(), 506u);  // at most the three bytes of one character given back
    }
    for (std::size_t budget : {0, 1, 2, 3, 200, 256, 512}) {
      const std::string t = text::truncate_ellipsis(full, budget);
      ASSERT_LE(t.size(), budget);
      ASSERT_TRUE(corvane::utf8::is_valid(t));
    }
  }
}

struct OverflowCase {
  const char* hit;   // matches its pattern
  const char* miss;  // a near miss
};

// One hit and one near miss per pattern, in the order of the set.
const OverflowCase kOverflow[] = {
    {"Prompt is too long: 250000 tokens", "the prompt is long"},
    {"input is too long for requested model", "input is long for requested model"},
    {"This request EXCEEDS THE CONTEXT WINDOW", "exceeds the window"},
    {"Input token count (300000) exceeds the maximum", "input token count is fine"},
    {"tokens in request more than max tokens allowed", "tokens in request fewer than allowed"},
    {"maximum prompt length is 131072", "maximum prompt length is unknown"},
    {"Please reduce the length of the messages.", "reduce the messages"},
    {"This model's maximum context length is 128000 tokens.", "maximum context length is many tokens"},
    {"exceeds the limit of 200000", "exceeds the limit of x"},
    {"request exceeds the available context size", "available context size"},
    {"is greater than the context length of the model", "greater than the context"},
    {"context window exceeds limit", "context window within limit"},
    {"Exceeded model token limit", "exceeded model limit"},
    {"error: context_length_exceeded", "context-length-exceeded"},
    {"413 Request Entity Too Large", "request entity large"},
    {"context length is only 8192 tokens", "context length is only a few tokens"},
    {"input length 90000 exceeds the context length", "input length exceeds nothing"},
    {"prompt too long; exceeded max context length", "prompt too long; exceeded budget"},
    {"too large for model with 4096 maximum context length", "too large for model with many maximum context length"},
    {"model_context_window_exceeded", "model_context_window"},
    {"413 status code (no body)", "error 413 status code (no body)"},
};

TEST(ContextOverflow, EveryPatternHitsAndNearMissesDoNot) {
  for (const OverflowCase& c : kOverflow) {
    SCOPED_TRACE(c.hit);
    EXPECT_TRUE(RouterError(E::BadRequest{c.hit}).is_context_overflow());
    EXPECT_TRUE(RouterError(E::GenerationFailed{c.hit}).is_context_overflow());
    EXPECT_FALSE(RouterError(E::BadRequest{c.miss}).is_context_overflow());
  }
}

TEST(ContextOverflow, EdgeCases) {
  const std::string yes[] = {
      "context length exceeded", "CONTEXT_LENGTH_EXCEEDED", "context_length exceeded",
      "400 (no body)", "413(no body)", "400 status code (no body)", "PROMPT IS TOO LONG",
      "openrouter HTTP 400: bad request (Prompt is too long — Anthropic: prompt is too long: 210000 tokens)",
  };
  for (const std::string& t : yes) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(RouterError(E::BadRequest{t}).is_context_overflow());
  }
  // Pattern 21 is anchored at the start; other statuses do not count; `.` stays on its line.
  const std::string no[] = {" 413 (no body)", "x400 (no body)", "401 (no body)", "500 status code (no body)",
                            "input token count\nexceeds the maximum", ""};
  for (const std::string& t : no) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(RouterError(E::BadRequest{t}).is_context_overflow());
  }
  // Only BadRequest and GenerationFailed qualify, whatever the text.
  const std::string text = "prompt is too long";
  const RouterError others[] = {
      E::RateLimited{EndpointKind::OpenRouter, std::nullopt, std::nullopt}, E::ParseError{text}, E::Network{text},
      E::Overloaded{text}, E::ConfigError{text}, E::InsufficientCredits{text}, E::EventLog{text},
  };
  for (const RouterError& e : others) {
    SCOPED_TRACE(e.message());
    EXPECT_FALSE(e.is_context_overflow());
  }
}

}  // namespace corvane::router::router_error_test

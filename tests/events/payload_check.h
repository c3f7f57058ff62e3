#pragma once
// Helpers for the payload tests: golden rows through the envelope (exact text, read back equal, kind),
// and the outcome of reading a text as a payload.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "events/event_payload.h"

namespace corvane::events::payload_check {

struct Golden {
  EventPayload value;
  std::string_view kind;
  std::string text;
};

inline void run_golden(std::initializer_list<Golden> rows) {
  for (const Golden& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.value.kind(), row.kind);
    auto written = row.value.to_json();
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(*written, row.text);
    auto back = EventPayload::from_json(row.text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(*back == row.value) << "read back differs";
  }
}

// "ok", or the full failure text with its position.
inline std::string outcome(std::string_view text) {
  auto p = EventPayload::from_json(text);
  return p ? std::string("ok") : p.error().message();
}

struct ReadCase {
  std::string_view text;
  std::string_view outcome;
};

inline void run_reads(std::initializer_list<ReadCase> cases) {
  for (const ReadCase& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
}

inline void expect_reads_as(std::string_view text, const EventPayload& expected) {
  auto p = EventPayload::from_json(text);
  ASSERT_TRUE(p.has_value()) << text << ": " << p.error().message();
  EXPECT_TRUE(*p == expected) << text;
}

// Bytes 0, 1, ..., 31 plus `offset`: a digest whose hex form is easy to read in a golden text.
inline hash::Digest32 counting_digest(std::uint8_t offset = 0) {
  hash::Digest32 d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i + offset);
  return d;
}
inline constexpr std::string_view kCountingHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

}  // namespace corvane::events::payload_check

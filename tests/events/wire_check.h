#pragma once
// Helpers for the wire tests of the event vocabulary: golden rows (value, exact text, read back equal,
// written again identical) over types of any kind, and the outcome of reading a text as one type.
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace corvane::events::wire_check {

struct Golden {
  std::string text;
  std::function<void(const std::string&)> check;
};

template <class T>
Golden golden(T value, std::string text) {
  return Golden{std::move(text), [value](const std::string& expected) {
                  EXPECT_EQ(json::to_json(value), expected);
                  auto back = json::from_json<T>(expected);
                  ASSERT_TRUE(back.has_value()) << back.error().message();
                  EXPECT_TRUE(*back == value) << "read back differs";
                  EXPECT_EQ(json::to_json(*back), expected);
                }};
}

inline void run_golden(std::initializer_list<Golden> rows) {
  for (const Golden& row : rows) {
    SCOPED_TRACE(row.text);
    row.check(row.text);
  }
}

// "ok", or the full failure text with its position.
template <class T>
std::string outcome(std::string_view text) {
  auto v = json::from_json<T>(text);
  return v ? std::string("ok") : v.error().message();
}

struct ReadCase {
  std::string_view text;
  std::string_view outcome;
};

template <class T>
void run_reads(std::initializer_list<ReadCase> cases) {
  for (const ReadCase& c : cases) EXPECT_EQ(outcome<T>(c.text), c.outcome) << c.text;
}

// Reads `text` as T and expects it to equal `expected`.
template <class T>
void expect_reads_as(std::string_view text, const T& expected) {
  auto v = json::from_json<T>(text);
  ASSERT_TRUE(v.has_value()) << text << ": " << v.error().message();
  EXPECT_TRUE(*v == expected) << text;
}

}  // namespace corvane::events::wire_check

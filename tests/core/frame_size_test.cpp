#include "core/frame_size.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/writer.h"
#include "router/chat_request.h"

namespace corvane_frame_size_test {

using namespace corvane;
namespace frame = corvane::core::frame;
using router::ChatMessage;
using router::ChatRole;

std::string compact(const nlohmann::json& v) {
  std::string out;
  json::Writer(out).value(v);
  return out;
}

// Random JSON values: every number class (extremes and non-finite floats included), strings of control
// bytes, escapes, DEL and multi-byte characters, nested arrays and objects.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  nlohmann::json value(int depth) {
    switch (pick(depth > 0 ? 9 : 7)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return integer();
      case 3: return static_cast<std::uint64_t>(rng_()) << 32 | rng_();
      case 4: return real();
      case 5:
      case 6: return text();
      case 7: {
        auto arr = nlohmann::json::array();
        for (int i = pick(5); i > 0; --i) arr.push_back(value(depth - 1));
        return arr;
      }
      default: {
        auto obj = nlohmann::json::object();
        for (int i = pick(5); i > 0; --i) obj[text()] = value(depth - 1);
        return obj;
      }
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

  std::int64_t integer() {
    static const std::int64_t edges[] = {0, -1, 9, 10, -10, std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max()};
    if (pick(3) == 0) return edges[pick(7)];
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(rng_()) << 32 | rng_());
  }

  double real() {
    static const double edges[] = {0.0, -0.0, 1e-7, 1e15, 1e16, 1e21, 1000000.0, 5e-324, 1.5e300,
                                   std::numeric_limits<double>::infinity(), std::nan("")};
    if (pick(3) == 0) return edges[pick(11)];
    std::uint64_t bits = static_cast<std::uint64_t>(rng_()) << 32 | rng_();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  std::string text() {
    static const std::vector<std::string> pieces{
        "a", "Z", " ", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t", std::string(1, '\0'), "\x01", "\x1f",
        "\x7f", "\u00e9", "\u20ac", "\U0001F600", "\u2028"};
    std::string s;
    for (int i = pick(12); i > 0; --i) s += pieces[static_cast<std::size_t>(pick(static_cast<int>(pieces.size())))];
    return s;
  }

  std::mt19937 rng_;
};

TEST(JsonTextLen, EqualsTheWrittenCompactTextOverRandomValues) {
  Gen gen(20261217);
  for (int i = 0; i < 10'000; ++i) {
    const auto v = gen.value(4);
    const auto text = compact(v);
    ASSERT_EQ(frame::json_text_len(v), text.size()) << text;
  }
}

// Short decimals are counted without formatting them: every digit count and decimal exponent around the
// layout's switches (16 integer digits, 0.0000d, the exponent form), both signs, and each value's two
// neighbours, whose shortest digits are 16 or 17 long, must count what the writer writes.
TEST(JsonTextLen, FloatsCountWhatTheWriterWrites) {
  std::mt19937_64 rng(42);
  const double edges[] = {0.25, 0.1, 1.0 / 3, 1e22, 1e23, 1e-22, 1e-23, 9007199254740991.0, 9007199254740992.0,
                          9007199254740993.0, 123456789012345.6, 999999999999999.9, 0.000099999, 1e-5, 1e-4,
                          std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::denorm_min()};
  std::vector<double> values(std::begin(edges), std::end(edges));
  for (int digits = 1; digits <= 17; ++digits) {
    for (int exp10 = -30; exp10 <= 30; ++exp10) {
      std::uint64_t d = rng() % 9 + 1;
      for (int i = 1; i < digits; ++i) d = d * 10 + rng() % 10;
      values.push_back(std::stod(std::to_string(d) + "e" + std::to_string(exp10)));
    }
  }
  for (std::size_t i = 0, n = values.size(); i < n; ++i) {
    values.push_back(std::nextafter(values[i], 0.0));
    values.push_back(std::nextafter(values[i], std::numeric_limits<double>::infinity()));
  }
  for (double v : values) {
    for (double signed_v : {v, -v}) {
      const auto text = compact(signed_v);
      ASSERT_EQ(frame::json_text_len(signed_v), text.size()) << text;
    }
  }
}

TEST(JsonTextLen, FixedValues) {
  EXPECT_EQ(frame::json_text_len(nullptr), 4u);
  EXPECT_EQ(frame::json_text_len(true), 4u);
  EXPECT_EQ(frame::json_text_len(false), 5u);
  EXPECT_EQ(frame::json_text_len(-120), 4u);
  EXPECT_EQ(frame::json_text_len(nlohmann::json::parse(R"({"a":1})")), 7u);
  EXPECT_EQ(frame::json_text_len(std::string("\x01")), 8u);  // "\u0001"
  EXPECT_EQ(frame::json_text_len(nlohmann::json::array()), 2u);
}

ChatMessage text_msg(std::string text) {
  ChatMessage m;
  m.role = ChatRole::User;
  m.content.v = router::MessageContent::Text{std::move(text)};
  return m;
}

TEST(FrameEstimate, CountsContentNamesArgumentsAndDetails) {
  ChatMessage call;
  call.role = ChatRole::Assistant;
  call.content.v = router::MessageContent::Text{""};
  call.tool_calls.push_back(router::ToolCall{"call-id-not-counted", "Read", nlohmann::json{{"a", 1}}});
  ChatMessage parts;
  parts.content.v = router::MessageContent::Blocks{{{"abc", false}, {"defghi", true}}};
  ChatMessage details = text_msg("");
  details.reasoning_details = nlohmann::json::array({1, 2});  // [1,2]: 5 bytes
  ChatMessage answer = text_msg("x");
  answer.role = ChatRole::Tool;
  answer.tool_call_id = std::string(100, 'i');

  struct Case {
    std::string name;
    std::vector<ChatMessage> messages;
    std::uint64_t bytes;
    std::uint32_t tokens;
  };
  const std::vector<Case> cases{
      {"empty", {}, 0, 0},
      {"five bytes", {text_msg("hello")}, 5, 2},
      {"four bytes", {text_msg("abcd")}, 4, 1},
      {"one byte", {text_msg("a")}, 1, 1},
      {"name 4 + args 7", {call}, 11, 3},
      {"parts 3 + 6", {parts}, 9, 3},
      {"reasoning details", {details}, 5, 2},
      {"answered call id not counted", {answer}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame::message_bytes(c.messages), c.bytes);
    EXPECT_EQ(frame::estimate_tokens(c.messages), c.tokens);
  }
}

TEST(FrameEstimate, SaturatesAtTheLargest32BitValue) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(frame::tokens_for_bytes(17'179'869'176), kMax - 1);
  EXPECT_EQ(frame::tokens_for_bytes(17'179'869'177), kMax);
  EXPECT_EQ(frame::tokens_for_bytes(17'179'869'180), kMax);
  EXPECT_EQ(frame::tokens_for_bytes(17'179'869'181), kMax);
  EXPECT_EQ(frame::tokens_for_bytes(std::numeric_limits<std::uint64_t>::max()), kMax);
}

}  // namespace corvane_frame_size_test

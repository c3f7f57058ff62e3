// The one UTF-8 helper: validation, lossy reading, encoding, white-space trimming.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corvane::utf8_test {
namespace {

TEST(Utf8Check, AcceptsWellFormedAndRefusesEveryIllFormedClass) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9t\xc3\xa9", true},        // é
      {"\xe2\x82\xac", true},             // €
      {"\xf0\x9f\x94\x91", true},         // 🔑
      {"\xf4\x8f\xbf\xbf", true},         // U+10FFFF
      {"\x80", false},                    // lone continuation
      {"\xc3", false},                    // truncated
      {"\xc0\xaf", false},                // overlong '/'
      {"\xe0\x80\xaf", false},            // overlong, three bytes
      {"\xed\xa0\x80", false},            // surrogate
      {"\xf4\x90\x80\x80", false},        // past U+10FFFF
      {"\xff", false},
      {"ok\xe2\x82", false},              // truncated at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
  }
}

// ASCII is skipped in blocks of 16 and 64 bytes: a fault, or a character, at every offset around those
// blocks must stop the prefix exactly where a byte-by-byte decode stops it.
TEST(Utf8Check, PrefixEndsAtTheFaultWhereverTheBlocksFall) {
  const std::string_view faults[] = {"\xff", "\x80", "\xc3", "\xed\xa0\x80", "\xf0\x9f\x94"};
  const std::string_view chars[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x94\x91"};
  for (std::size_t at = 0; at < 140; ++at) {
    // Short tails keep short texts on the word-at-a-time walk; the long one sends them to the vector check.
    for (std::size_t tail : {0, 5, 70}) {
      for (std::string_view fault : faults) {
        std::string text(at, 'a');
        text += fault;
        text += std::string(tail, 'b');
        EXPECT_EQ(utf8::valid_prefix(text), at) << "fault at " << at << ", tail " << tail;
      }
    }
    for (std::string_view c : chars) {
      // A character at `at`, then a truncated copy of it after a long plain run.
      std::string text(at, 'a');
      text += c;
      text += std::string(90, 'b');
      const std::size_t good = text.size();
      text += c.substr(0, c.size() - 1);
      text += "tail";
      EXPECT_EQ(utf8::valid_prefix(text), good) << "character at " << at;
    }
  }
}

// The prefix as the one-character decoder finds it, step by step: what every fast path must agree with.
std::size_t reference_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const utf8::Sequence seq = utf8::decode_at(s, i);
    if (seq.length == 0) break;
    i += seq.length;
  }
  return i;
}

// Long texts are checked a vector at a time, each byte classified by its neighbours: every lead byte,
// followed by continuations and other bytes of every class, at offsets around the 32- and 64-byte seams,
// must end the prefix where the decoder does (the text ends at the sequence when the offset is a multiple
// of 40, which for 120 puts it in the last 64 bytes of a text checked without padding; texts of 64 bytes
// and more go through the 64-byte mask steps first, and from 127 on those steps reach the sequence).
TEST(Utf8Check, VectorCheckAgreesWithTheDecoderOnEverySequenceAroundTheSeams) {
  const unsigned char next[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xFF};
  const std::size_t offsets[] = {0, 29, 31, 61, 63, 64, 92, 100, 120, 127, 128, 190};
  // Later bytes only need telling apart as ASCII, continuation of each range, or lead.
  const unsigned char later[] = {0x41, 0x80, 0x9F, 0xA0, 0xBF, 0xC2, 0xF0};
  std::size_t checked = 0;
  for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
    for (unsigned char b1 : next) {
      for (unsigned char b2 : later) {
        for (unsigned char b3 : later) {
          if (lead < 0xF0 && b3 != later[0]) continue;  // a fourth byte matters only after F0..FF
          for (std::size_t at : offsets) {
            std::string text(at, 'a');
            text += static_cast<char>(lead);
            text += static_cast<char>(b1);
            text += static_cast<char>(b2);
            text += static_cast<char>(b3);
            text += std::string(at % 40, 'z');
            ASSERT_EQ(utf8::valid_prefix(text), reference_prefix(text))
                << testing::PrintToString(std::string(text.substr(at)));
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 200000u);
}

// Texts built from valid characters of every length with a fault now and then, at many lengths: the
// prefix must match the decoder's, wherever the fault falls (the vector check resumes byte by byte from
// its last clean block to find it).
TEST(Utf8Check, VectorCheckAgreesWithTheDecoderOnMixedTexts) {
  const std::string_view pieces[] = {"a",        "plain words ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x94\x91",
                                     "\xed\x9f\xbf", "\xf4\x8f\xbf\xbf", "\n"};
  const std::string_view faults[] = {"\x80", "\xc3", "\xe2\x82", "\xf0\x9f\x94", "\xed\xa0\x80", "\xc1\xbf", "\xf8"};
  std::uint32_t seed = 12345;
  auto rnd = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t length = rnd(400);
    while (text.size() < length) text += pieces[rnd(std::size(pieces))];
    if (round % 3 != 0) text.insert(rnd(static_cast<std::uint32_t>(text.size()) + 1), faults[rnd(std::size(faults))]);
    ASSERT_EQ(utf8::valid_prefix(text), reference_prefix(text)) << "round " << round;
  }
}

// Text of ASCII and two-byte characters only is settled by bit masks: a fault of any kind dropped in
// anywhere (a lone lead or continuation, a doubled lead, a longer sequence cut short, C0/C1 and F5..FF)
// must still end the prefix where the decoder does, across block seams and at the very end.
TEST(Utf8Check, TwoByteTextsAgreeWithTheDecoder) {
  const std::string_view pieces[] = {"a", "words ", "\xc3\xa9", "\xd0\xb6\xd0\xb8", "\xc2\x80", "\xdf\xbf", "\n"};
  const std::string_view faults[] = {"\x80", "\xbf", "\xc3", "\xc3\xc3", "\xc0\x80", "\xc1\xbf", "\xe2\x82",
                                     "\xed\xa0\x80", "\xf0\x9f\x94", "\xf5\x80", "\xff", "\xe2\x82\xac"};
  std::uint32_t seed = 777;
  auto rnd = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    const std::size_t length = 32 + rnd(300);
    while (text.size() < length) text += pieces[rnd(std::size(pieces))];
    if (round % 4 != 0) text.insert(rnd(static_cast<std::uint32_t>(text.size()) + 1), faults[rnd(std::size(faults))]);
    ASSERT_EQ(utf8::valid_prefix(text), reference_prefix(text)) << "round " << round;
  }
}

const std::string kFffd = "\xEF\xBF\xBD";

TEST(LossyUtf8, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"valid text is kept", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
      {"lone continuation byte", "a\x80z", "a" + kFffd + "z"},
      {"bytes that start nothing", "\xFF\xFE", kFffd + kFffd},
      {"overlong two-byte form", "\xC0\x80", kFffd + kFffd},
      {"overlong three-byte form", "\xE0\x80\x80", kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"truncated four-byte sequence at the end", "ab\xF0\x9F\x98", "ab" + kFffd},
      {"truncated sequence followed by ASCII", "\xE2\x82z", kFffd + "z"},
      {"truncated sequence followed by a lead byte", "\xE2\x82\xC3\xA9", kFffd + "\xC3\xA9"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::lossy(c.in), c.out) << c.name;
}

TEST(Utf8Codec, EncodesWhatItDecodesAtEveryLengthBoundary) {
  for (char32_t cp : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xD7FF', U'\xE000', U'\xFFFF', U'\x10000',
                      U'\x10FFFF'}) {
    std::string bytes;
    utf8::encode(cp, bytes);
    const utf8::Sequence seq = utf8::decode_at(bytes, 0);
    EXPECT_EQ(seq.length, bytes.size()) << static_cast<unsigned>(cp);
    EXPECT_EQ(seq.code_point, cp) << static_cast<unsigned>(cp);
    EXPECT_EQ(utf8::valid_prefix(bytes + "\xFF"), bytes.size()) << static_cast<unsigned>(cp);
  }
  EXPECT_EQ(utf8::trim_white_space("\xE3\x80\x80 \tmid dle\xC2\xA0\n"), "mid dle");
  // A byte that is not UTF-8 is never white space, and stops the trimming where it stands.
  EXPECT_EQ(utf8::trim_white_space(" \xA0x\xC2"), "\xA0x\xC2");
}

}  // namespace
}  // namespace corvane::utf8_test

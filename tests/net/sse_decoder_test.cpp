#include "net/sse_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace corvane_sse_decoder_test {

using namespace std::string_literals;

using corvane::net::Chunk;
using corvane::net::HttpError;
using corvane::net::HttpErrorKind;
using corvane::net::SseDecoder;
using corvane::net::SseError;
using corvane::net::SseSource;
using corvane::net::SseStep;

// "type|data|id" per event, then "end" or "fail:<message>".
std::vector<std::string> drain(SseDecoder& dec, const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  auto pump = [&]() -> bool {
    for (;;) {
      auto step = dec.next();
      switch (step.kind) {
        case SseStep::Kind::event:
          out.push_back(std::string(step.event.type) + "|" + std::string(step.event.data) + "|" + std::string(step.event.id));
          continue;
        case SseStep::Kind::need_more:
          return true;
        case SseStep::Kind::end:
          out.push_back("end");
          return false;
        case SseStep::Kind::failed:
          out.push_back("fail:" + step.error.message());
          return false;
      }
    }
  };
  for (const auto& c : chunks) {
    dec.feed(c);
    if (!pump()) return out;
  }
  dec.finish();
  pump();
  return out;
}

std::vector<std::string> decode(const std::vector<std::string>& chunks, std::size_t cap = SseDecoder::kDefaultMaxBuffer) {
  SseDecoder dec(cap);
  return drain(dec, chunks);
}

struct Case {
  const char* name;
  std::string body;
  std::vector<std::string> events;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> k = {
      {"LF", "data: a\n\ndata: b\n\n", {"message|a|", "message|b|", "end"}},
      {"CRLF", "data: a\r\n\r\nevent: x\r\ndata: b\r\n\r\n", {"message|a|", "x|b|", "end"}},
      {"CR", "data: a\r\rdata: b\r\r", {"message|a|", "message|b|", "end"}},
      {"BOM skipped once", "\xEF\xBB\xBF" "data: a\n\n", {"message|a|", "end"}},
      {"second BOM is a field name", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: a\n\ndata: b\n\n", {"message|b|", "end"}},
      {"comments", ": keep-alive\n:\ndata: a\n\n: bye\n", {"message|a|", "end"}},
      {"multi-line data", "data: a\ndata:\ndata: c\n\n", {"message|a\n\nc|", "end"}},
      {"data without space", "data:a\ndata:  b\n\n", {"message|a\n b|", "end"}},
      {"field without colon", "data\n\n", {"message||", "end"}},
      {"unknown fields and retry ignored", "foo: 1\nretry: 10\nDATA: x\ndata: a\n\n", {"message|a|", "end"}},
      {"event type resets per event", "event: ping\ndata: 1\n\ndata: 2\n\n", {"ping|1|", "message|2|", "end"}},
      {"id carries over, NUL id ignored", "id: 7\ndata: a\n\nid: 8\0x\ndata: b\n\nid\ndata: c\n\n"s,
       {"message|a|7", "message|b|7", "message|c|", "end"}},
      {"event without data not dispatched", "event: x\n\n\n\ndata: a\n\n", {"message|a|", "end"}},
      {"no final blank line", "data: a\n\ndata: last", {"message|a|", "message|last|", "end"}},
      {"UTF-8 kept", "data: caf\xC3\xA9 \xF0\x9F\x98\x80\n\n", {"message|caf\xC3\xA9 \xF0\x9F\x98\x80|", "end"}},
      {"invalid UTF-8", "data: a\n\ndata: \xC3(\n\n", {"message|a|", "fail:UTF8 error: invalid UTF-8 at byte 6 of a line"}},
      {"empty body", "", {"end"}},
      // Lines past the small-string size, so that a line carried over a split is a heap buffer the
      // event's data takes over, then joins onto.
      {"long lines joined over splits",
       "event: long\ndata: " + std::string(40, 'p') + "\ndata: " + std::string(30, 'q') + "\n\ndata: " +
           std::string(20, 'r') + "\n\ndata\ndata: " + std::string(17, 's') + "\n\n",
       {"long|" + std::string(40, 'p') + "\n" + std::string(30, 'q') + "|", "message|" + std::string(20, 'r') + "|",
        "message|\n" + std::string(17, 's') + "|", "end"}},
  };
  return k;
}

TEST(SseDecoder, FixturesDecodeTheSameAtEveryChunkSplit) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode({c.body}), c.events);
    // Two chunks split at every byte boundary: inside CRLF, inside the BOM and inside UTF-8 sequences.
    for (std::size_t i = 0; i <= c.body.size(); ++i) {
      SCOPED_TRACE("split at " + std::to_string(i));
      ASSERT_EQ(decode({c.body.substr(0, i), c.body.substr(i)}), c.events);
    }
    std::vector<std::string> bytes;
    for (char ch : c.body) bytes.emplace_back(1, ch);
    EXPECT_EQ(decode(bytes), c.events) << "one byte per chunk";
    // Chunks fed before the earlier ones were worked through lose nothing.
    SseDecoder eager;
    for (const auto& b : bytes) eager.feed(b);
    eager.finish();
    EXPECT_EQ(drain(eager, {}), c.events) << "every byte fed before the first next()";
  }
}

// Line ends are searched for many bytes at a time: each kind of line end must be found at every offset
// around those blocks, and a CR must not be missed behind a later LF or the other way round.
TEST(SseDecoder, FindsEachLineEndWhereverItFallsInALongLine) {
  for (std::string_view end : {"\n", "\r", "\r\n"}) {
    for (std::size_t n = 0; n < 300; ++n) {
      SCOPED_TRACE(testing::PrintToString(std::string(end)) + " after " + std::to_string(n));
      const std::string value(n, 'x');
      const std::string body = "data: " + value + std::string(end) + std::string(end) + "data: " + value + "\n\r\n";
      ASSERT_EQ(decode({body}), (std::vector<std::string>{"message|" + value + "|", "message|" + value + "|", "end"}));
    }
  }
}

// The line end search checks the UTF-8 of the bytes it passes where it can: text of ASCII and two-byte
// characters with a fault (or a longer character, which is not a fault) anywhere in a line of several
// 64-byte blocks, the line split over chunks at the fault, around it and at the blocks' seams, must fail
// at exactly the byte the character decoder finds, or pass whole.
TEST(SseDecoder, ChecksUtf8OfLongLinesWhereverTheFaultAndTheSplitFall) {
  const std::string_view inserts[] = {"\x80", "\xC3", "\xC3\xC3", "\xE2\x82", "\xE2\x82\xAC", "\xC0\x80", "\xFF"};
  std::string text;
  while (text.size() < 200) text += "d\xC3\xA9j\xC3\xA0 vu, ";
  for (std::size_t at = 0; at <= 160; ++at) {
    if (static_cast<unsigned char>(text[at]) >= 0x80 && static_cast<unsigned char>(text[at]) < 0xC0) continue;
    for (std::string_view insert : inserts) {
      const std::string line = "data: " + text.substr(0, at) + std::string(insert) + text.substr(at);
      std::size_t valid = 0;
      while (valid < line.size()) {
        const auto seq = corvane::utf8::decode_at(line, valid);
        if (seq.length == 0) break;
        valid += seq.length;
      }
      const std::vector<std::string> expected =
          valid == line.size()
              ? std::vector<std::string>{"message|" + line.substr(6) + "|", "end"}
              : std::vector<std::string>{"fail:UTF8 error: invalid UTF-8 at byte " + std::to_string(valid) + " of a line"};
      const std::string body = line + "\n\n";
      SCOPED_TRACE(testing::PrintToString(std::string(insert)) + " at " + std::to_string(at));
      ASSERT_EQ(decode({body}), expected);
      for (std::size_t split : {at + 5, at + 6, at + 7, at + 8, std::size_t{64}, std::size_t{128}, line.size()}) {
        if (split > body.size()) continue;
        ASSERT_EQ(decode({body.substr(0, split), body.substr(split)}), expected) << "split at " << split;
      }
    }
  }
}

TEST(SseDecoder, CapsLinesAndEventsEvenWithoutLineEnds) {
  const std::size_t cap = 64;
  const std::string at_cap(cap - 6, 'x');  // "data: " + value fills the line to the cap exactly
  EXPECT_EQ(decode({"data: " + at_cap + "\n\n"}, cap), (std::vector<std::string>{"message|" + at_cap + "|", "end"}));
  const std::vector<std::string> too_long = {"fail:Parse error: line exceeds 64 bytes"};
  EXPECT_EQ(decode({"data: " + at_cap + "x\n\n"}, cap), too_long);
  // A body that never ends a line fails as soon as it passes the cap, not at the end of the body.
  SseDecoder dec(cap);
  for (int i = 0; i < 100; ++i) {
    dec.feed(std::string(10, 'y'));
    auto step = dec.next();
    if (step.kind == SseStep::Kind::failed) {
      EXPECT_EQ(step.error.kind, SseError::Kind::too_long);
      EXPECT_EQ(i, 6);
      break;
    }
    ASSERT_EQ(step.kind, SseStep::Kind::need_more);
  }
  // Joined data lines are capped as a whole.
  std::string many;
  for (int i = 0; i < 8; ++i) many += "data: " + std::string(9, 'z') + "\n";
  EXPECT_EQ(decode({many + "\n"}, cap), (std::vector<std::string>{"fail:Parse error: event data exceeds 64 bytes"}));
}

TEST(SseSource, TellsTransportFailureFromDecodeFailure) {
  {
    SseSource src;
    EXPECT_FALSE(src.activity()->load());
    src.push(Chunk{std::string("data: a\n\ndata: b")});
    EXPECT_TRUE(src.activity()->load());
    auto first = src.poll();
    ASSERT_EQ(first.kind, SseStep::Kind::event);
    EXPECT_EQ(first.event.data, "a");
    EXPECT_EQ(src.poll().kind, SseStep::Kind::need_more);
    src.push(Chunk{std::unexpected(HttpError{HttpErrorKind::body, "connection reset", 56})});
    auto broken = src.poll();
    ASSERT_EQ(broken.kind, SseStep::Kind::failed);
    EXPECT_EQ(broken.error.kind, SseError::Kind::transport);
    ASSERT_TRUE(broken.error.transport);
    EXPECT_EQ(broken.error.message(), broken.error.transport->message());
  }
  {
    SseSource src;
    src.push(Chunk{std::string("data: \xFF\n\n")});
    auto bad = src.poll();
    ASSERT_EQ(bad.kind, SseStep::Kind::failed);
    EXPECT_EQ(bad.error.kind, SseError::Kind::utf8);
    EXPECT_EQ(src.poll().kind, SseStep::Kind::failed) << "a failure is final";
  }
  {
    SseSource src;
    src.push(Chunk{std::string("data: a")});
    EXPECT_EQ(src.poll().kind, SseStep::Kind::need_more);
    src.push(Chunk{std::optional<std::string>{}});
    EXPECT_EQ(src.poll().event.data, "a");
    EXPECT_EQ(src.poll().kind, SseStep::Kind::end);
  }
}

}  // namespace corvane_sse_decoder_test

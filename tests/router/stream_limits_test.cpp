// The limits every dialect's parser shares, run against each of them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "print.h"
#include "router/anthropic_messages_stream.h"
#include "router/chat_completions_stream.h"
#include "router/responses_stream.h"
#include "stream_script.h"

namespace corvane_stream_limits_test {

using corvane::async::CancellationToken;
using corvane::net::Chunk;
using corvane::net::SseSource;
using corvane::router::DialectStream;
using corvane::router::kSseBufferCap;
using Lines = std::vector<std::string>;

struct Dialect {
  const char* name;
  std::function<std::unique_ptr<DialectStream>(CancellationToken)> make;
};

std::vector<Dialect> dialects() {
  return {
      {"chat completions",
       [](CancellationToken t) {
         return std::make_unique<corvane::router::ChatCompletionsStream>(corvane::router::ChatCompletionsStream::Flavour::OpenRouter,
                                                                          SseSource(kSseBufferCap), std::move(t));
       }},
      {"responses", [](CancellationToken t) { return std::make_unique<corvane::router::ResponsesStream>(SseSource(kSseBufferCap), std::move(t)); }},
      {"messages",
       [](CancellationToken t) { return std::make_unique<corvane::router::AnthropicMessagesStream>(SseSource(kSseBufferCap), std::move(t)); }},
  };
}

// A JSON string document of exactly `n` bytes.
std::string json_of_size(std::size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; }

// Feeds the chunks, then the end of the body unless `end` is false; the outcomes, ticks left out.
Lines feed(DialectStream& s, const std::vector<std::string>& chunks, bool end = true) {
  Lines out;
  for (const auto& c : chunks) {
    s.source().push(Chunk{c});
    if (!corvane_stream_script::drain(s, out, false)) return out;
  }
  if (end) {
    s.source().push(Chunk{std::optional<std::string>{}});
    corvane_stream_script::drain(s, out, false);
  }
  return out;
}

const std::string kTooLong = "error:ParseError:SSE data line exceeds 262144 bytes";

TEST(StreamLimits, EventDataOf262144BytesPassesAndOneMoreFails) {
  for (const auto& d : dialects()) {
    SCOPED_TRACE(d.name);
    for (bool newline : {true, false}) {
      SCOPED_TRACE(newline ? "ended by a blank line" : "body ends without any line end");
      const std::string tail = newline ? "\n\n" : "";
      CancellationToken parent;
      auto ok = d.make(parent.child());
      EXPECT_EQ(feed(*ok, {"data: " + json_of_size(262'144) + tail}), Lines{"end"});
      EXPECT_FALSE(ok->cancellation().is_cancelled());
      auto bad = d.make(parent.child());
      EXPECT_EQ(feed(*bad, {"data: " + json_of_size(262'145) + tail}), Lines{kTooLong});
      EXPECT_TRUE(bad->cancellation().is_cancelled());
      EXPECT_FALSE(parent.is_cancelled());
    }
    // A body that never ends a line fails once it passes the cap, long before it ends.
    auto endless = d.make(CancellationToken{});
    std::vector<std::string> chunks(64, std::string(65'536, 'x'));
    chunks.front() = "data: " + chunks.front();
    Lines out;
    std::size_t fed = 0;
    for (const auto& c : chunks) {
      endless->source().push(Chunk{c});
      ++fed;
      if (!corvane_stream_script::drain(*endless, out, false)) break;
    }
    EXPECT_EQ(out, Lines{kTooLong});
    EXPECT_LE(fed, 6u);
  }
}

TEST(StreamLimits, TheMillionthEventPassesAndTheNextFails) {
  std::string block;
  for (int i = 0; i < 10'000; ++i) block += "data: {}\n\n";
  // The count lives in the shared poll; the chat-completions terminator is the one event it skips.
  for (const auto& d : dialects()) {
    if (std::string(d.name) == "messages") continue;
    SCOPED_TRACE(d.name);
    CancellationToken parent;
    auto s = d.make(parent.child());
    std::vector<std::string> chunks(100, block);
    if (std::string(d.name) == "chat completions") chunks.push_back("data: [DONE]\n\n");
    Lines out = feed(*s, chunks, false);
    if (std::string(d.name) == "chat completions") {
      EXPECT_EQ(out, (Lines{"finished:4"}));
    } else {
      EXPECT_TRUE(out.empty());
    }
    EXPECT_FALSE(s->cancellation().is_cancelled());
    EXPECT_EQ(feed(*s, {"data: {}\n\n"}, false).back(), "error:ParseError:SSE stream exceeds 1000000 data lines");
    EXPECT_TRUE(s->cancellation().is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());
  }
}

TEST(StreamLimits, SixteenMebibytesOfDataPassAndOneByteMoreFails) {
  const std::string full = "data: " + json_of_size(262'144) + "\n\n";
  for (const auto& d : dialects()) {
    SCOPED_TRACE(d.name);
    CancellationToken parent;
    auto s = d.make(parent.child());
    EXPECT_TRUE(feed(*s, std::vector<std::string>(64, full), false).empty());
    EXPECT_FALSE(s->cancellation().is_cancelled());
    EXPECT_EQ(feed(*s, {"data: 1\n\n"}, false), Lines{"error:ParseError:SSE stream exceeds 16777216 bytes"});
    EXPECT_TRUE(s->cancellation().is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());
  }
}

TEST(StreamLimits, DecodeAndFrameErrorsCarryEachDialectsPrefix) {
  const char* want_decode[] = {"error:ParseError:SSE decode: UTF8 error: invalid UTF-8 at byte 6 of a line",
                               "error:ParseError:responses SSE decode: UTF8 error: invalid UTF-8 at byte 6 of a line",
                               "error:ParseError:messages SSE decode: UTF8 error: invalid UTF-8 at byte 6 of a line"};
  const char* want_json[] = {"error:ParseError:SSE data JSON: ", "error:ParseError:responses stream frame is not JSON: ",
                             "error:ParseError:messages stream frame is not JSON: "};
  auto ds = dialects();
  for (std::size_t i = 0; i < ds.size(); ++i) {
    SCOPED_TRACE(ds[i].name);
    CancellationToken parent;
    auto bad_utf8 = ds[i].make(parent.child());
    EXPECT_EQ(feed(*bad_utf8, {"data: \xFF\n\n"}), Lines{want_decode[i]});
    EXPECT_TRUE(bad_utf8->cancellation().is_cancelled());
    auto bad_json = ds[i].make(parent.child());
    auto out = feed(*bad_json, {"data: nope\n\n"});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].starts_with(want_json[i])) << out[0];
    EXPECT_TRUE(bad_json->cancellation().is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());
  }
}

}  // namespace corvane_stream_limits_test

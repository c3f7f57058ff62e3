// The parsers over a real streamed reply from a fake upstream: the awaiting next_event, bytes split the
// way the transport splits them, and a body broken off mid-stream.
#include <gtest/gtest.h>

#include "print.h"
#include "router/chat_completions_stream.h"
#include "stream_script.h"
#include "testkit/http_support.h"

namespace corvane_stream_over_http_test {

using corvane::async::CancellationToken;
using corvane::router::ChatCompletionsStream;
using corvane::router::StreamPoll;
using corvane::testkit::FakeHttps;
using corvane::testkit::FakeReply;
using Lines = std::vector<std::string>;
namespace net = corvane::net;

struct Seen {
  Lines events;
  bool terminator = false;
  bool cancelled = false;
};

Seen stream(const std::string& path, bool keep_ticks = false) {
  net::Client client = corvane::testkit::test_client();
  CancellationToken call;
  return corvane::testkit::run_coro<Seen>([&]() -> asio::awaitable<Seen> {
    Seen seen;
    net::Request r = corvane::testkit::get("https://openrouter.ai" + path);
    r.method = "POST";
    r.body = "{}";
    auto reply = co_await client.send(r);
    if (!reply) co_return seen;
    auto s = ChatCompletionsStream::new_openrouter(std::move(*reply), call.child());
    for (;;) {
      auto step = co_await corvane::router::next_event(*s);
      if (step.kind == StreamPoll::Kind::end) {
        seen.events.push_back("end");
        break;
      }
      if (step.kind == StreamPoll::Kind::failed) {
        seen.events.push_back("error:" + corvane_stream_script::render(*step.error));
        break;
      }
      auto text = corvane_stream_script::render(step.event);
      if (keep_ticks || text != "tick") seen.events.push_back(text);
    }
    seen.terminator = s->saw_terminator();
    seen.cancelled = s->cancellation().is_cancelled();
    EXPECT_FALSE(call.is_cancelled());
    co_return seen;
  });
}

TEST(StreamOverHttp, ChatCompletionsReplyEndToEnd) {
  FakeHttps fake{{.hosts = {"openrouter.ai"}}};
  net::ScopedTransportOverride route{{"127.0.0.1", fake.port(), fake.ca_pem()}};
  FakeReply ok;
  ok.content_type = "text/event-stream";
  // Events split across chunks in awkward places: inside a field name, inside CRLF, inside UTF-8.
  ok.chunks = {": OPENROUTER PROCESSING\r\n\r\nda", "ta: {\"id\":\"gen-1\",\"choices\":[{\"delta\":{\"content\":\"caf\xC3",
               "\xA9\"}}]}\r", "\n\r\ndata: {\"choices\":[{\"finish_reason\":\"stop\",\"delta\":{}}],\"usage\":{\"cost\":0.5}}\n\ndata: [DONE]\n\n"};
  fake.on("POST", "/ok", ok);
  FakeReply broken = FakeReply::sse({R"({"choices":[{"delta":{"content":"a"}}]})", R"({"choices":[]})"});
  broken.close_after = 20;
  fake.on("POST", "/broken", broken);

  auto seen = stream("/ok");
  EXPECT_EQ(seen.events, (Lines{"text:caf\xC3\xA9", "finished:0", "usage:0/0/0/0/0 cost=500000", "end"}));
  EXPECT_TRUE(seen.terminator);
  EXPECT_FALSE(seen.cancelled);

  auto cut = stream("/broken");
  ASSERT_FALSE(cut.events.empty());
  EXPECT_TRUE(cut.events.back().starts_with("error:Network:")) << cut.events.back();
  EXPECT_FALSE(cut.terminator);
  EXPECT_TRUE(cut.cancelled);
}

}  // namespace corvane_stream_over_http_test

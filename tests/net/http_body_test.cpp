// The capped body reader: the buffer and UTF-8 repair on their own, then read_capped over the wire
// against the fake HTTPS server (real TLS, chunked and Content-Length bodies).
#include <gtest/gtest.h>

#include "net/engine.h"
#include "net/http_body.h"
#include "testkit/http_support.h"

namespace corvane_net_testing {
namespace {

using namespace corvane::testkit;

namespace http_body = corvane::net::http_body;
using corvane::testkit::FakeHttps;
using corvane::testkit::FakeReply;

const std::string kFffd = "\xEF\xBF\xBD";


TEST(CappedBuffer, KeepsAtMostTheCapAndSaysWhenToStop) {
  struct Case {
    const char* name;
    std::size_t cap;
    std::vector<std::string> chunks;
    std::string kept;
    std::size_t chunks_taken;  // feeds until the buffer asked to stop (or all of them)
  };
  const Case cases[] = {
      {"body shorter than the cap", 10, {"abc", "def"}, "abcdef", 2},
      {"body ends exactly at the cap", 6, {"abc", "def", "ghi"}, "abcdef", 2},
      {"one byte past the cap", 6, {"abcdefg"}, "abcdef", 1},
      {"chunk straddles the cap", 4, {"ab", "cdef", "gh"}, "abcd", 2},
      {"a multi-byte character cut by the cap", 3, {"ab\xC3\xA9"}, "ab" + kFffd, 1},
      {"a multi-byte character split across chunks", 10, {"a\xC3", "\xA9z"}, "a\xC3\xA9z", 2},
  };
  for (const auto& c : cases) {
    http_body::CappedBuffer buffer(c.cap);
    std::size_t taken = 0;
    for (const auto& chunk : c.chunks) {
      ++taken;
      if (!buffer.feed(chunk)) break;
    }
    EXPECT_LE(buffer.capacity(), std::max<std::size_t>(c.cap, 15)) << c.name;
    EXPECT_EQ(taken, c.chunks_taken) << c.name;
    EXPECT_EQ(std::move(buffer).take_text(), c.kept) << c.name;
  }
}

class ReadCappedOverTheWire : public ::testing::Test {
 protected:
  FakeHttps fake;
  net::ScopedTransportOverride route{{"127.0.0.1", fake.port(), fake.ca_pem()}};
  net::Client client = test_client();
  std::string url(const std::string& path) { return "https://openrouter.ai" + path; }
};

TEST_F(ReadCappedOverTheWire, StopsAtTheCapWithoutError) {
  const std::string ascii70k(70000, 'x');
  std::vector<std::string> chunked70k;
  for (std::size_t i = 0; i < 70000; i += 7000) chunked70k.push_back(ascii70k.substr(i, 7000));

  struct Case {
    const char* name;
    FakeReply reply;
    std::size_t cap;
    std::string expected;
  };
  FakeReply chunked = FakeReply::text(500, "");
  chunked.chunks = chunked70k;
  FakeReply split = FakeReply::text(200, "");
  split.chunks = {"caf\xC3", "\xA9!"};
  FakeReply cut = FakeReply::text(200, "");
  cut.chunks = {"ab", "\xC3\xA9", "cd"};
  const Case cases[] = {
      {"70,000 bytes with a cap of 65,536", FakeReply::text(500, ascii70k), 65536, std::string(65536, 'x')},
      {"70,000 chunked bytes with a cap of 65,536", chunked, 65536, std::string(65536, 'x')},
      {"a body exactly at the cap", FakeReply::text(200, "0123456789"), 10, "0123456789"},
      {"one byte past the cap", FakeReply::text(200, "0123456789A"), 10, "0123456789"},
      {"cap 0 reads nothing", FakeReply::text(200, "ignored"), 0, ""},
      {"an empty body", FakeReply::text(204, ""), 100, ""},
      {"a character split across chunks is joined", split, 100, "caf\xC3\xA9!"},
      {"a character cut by the cap at a chunk boundary", cut, 3, "ab" + kFffd},
      {"invalid UTF-8 is replaced", FakeReply::text(200, "ok\xFF\xC0!"), 100, "ok" + kFffd + kFffd + "!"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/case/" + std::to_string(n++);
    fake.on("GET", path, c.reply);
    EXPECT_EQ(fetch_capped(client, url(path), c.cap), c.expected) << c.name;
  }
  // Stopping at the cap stops the transfer; nothing is left behind in the engine.
  auto stats = (*net::Engine::process())->settle();
  EXPECT_EQ(stats.slots, 0u);
  EXPECT_EQ(stats.easy_handles, 0u);
}

TEST_F(ReadCappedOverTheWire, ABodyThatBreaksOffIsAnErrorNotAShortText) {
  FakeReply sized = FakeReply::text(200, std::string(50000, 'y'));
  sized.close_after = 20000;
  FakeReply chunked = FakeReply::text(200, "");
  chunked.chunks = {std::string(10000, 'a'), std::string(10000, 'b'), std::string(10000, 'c')};
  chunked.close_after = 15000;
  fake.on("GET", "/sized", sized).on("GET", "/chunked", chunked);

  for (const char* path : {"/sized", "/chunked"}) {
    const std::string got = fetch_capped(client, url(path), 1 << 20);
    EXPECT_TRUE(got.starts_with("error: error reading response body")) << path << ": " << got.substr(0, 80);
  }
  // The same break past the cap does not matter: the reader stopped before it.
  EXPECT_EQ(fetch_capped(client, url("/sized"), 100), std::string(100, 'y'));
}

}  // namespace
}  // namespace corvane_net_testing

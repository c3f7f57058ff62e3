// Coverage-guided fuzzing of the sign-in redirect listener's connection handler over a real loopback
// connection: whatever a local process sends, the handler never crashes, answers within its five
// seconds with exactly one of its fixed replies, and settles the wait only as the request says.
#include <fcntl.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/runtime.h"
#include "base/clock.h"
#include "net/loopback.h"
#include "testkit/loopback_support.h"

namespace {

using namespace corvane;
using net::RedirectOutcome;

struct Fixture {
  asio::io_context io;
  asio::ip::tcp::acceptor listener = testkit::loopback_listener(io);
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  net::RedirectWaitParams params;
  Fixture() {
    params.cancel_path = "/cancel";
    params.callback_path = "/auth/callback";
    params.success_text = "yes";
    params.failure_text = "no";
    params.allowed_origins = {"https://allowed.example"};
  }
};

bool is_one_of_the_replies(const std::string& reply) {
  const net::Headers cors = net::loopback::cors_headers("https://allowed.example", {"https://allowed.example"});
  for (const net::Headers& extra : {net::Headers{}, cors}) {
    for (std::string_view status : {"200 OK", "204 No Content", "400 Bad Request", "404 Not Found"})
      if (reply == net::loopback::empty_answer(status, extra)) return true;
    for (std::string_view page : {"yes", "no"})
      if (reply == net::loopback::html_page_answer(page, extra)) return true;
  }
  return false;
}

const char* broken_promise(std::string_view input) {
  static Fixture f;
  if (input.size() > 32 * 1024) input = input.substr(0, 32 * 1024);

  testkit::RawPeer peer(f.listener.local_endpoint().port());
  asio::ip::tcp::socket connection(f.io);
  f.listener.accept(connection);
  peer.send(input);

  std::optional<std::optional<RedirectOutcome>> served;
  auto body = [&]() -> asio::awaitable<void> {
    auto serve = net::loopback::serve_connection(std::move(connection), f.params, f.clock);
    served.emplace(co_await std::move(serve));
  };
  async::spawn(f.io.get_executor(), "fuzz_serve", std::move(body));
  testkit::drain(f.io);
  if (!served) {
    f.clock->advance(net::loopback::kHeadTime);
    testkit::drain(f.io);
  }
  if (!served) return "a connection not answered after its five seconds";
  peer.take();
  if (!is_one_of_the_replies(peer.received())) return "a reply that is none of the fixed ones";

  const net::loopback::Answer expected = net::loopback::answer(net::loopback::parse_head(input), f.params);
  const auto& outcome = *served;
  if (outcome && outcome->kind == RedirectOutcome::Kind::Code && peer.received().find("yes") == std::string::npos)
    return "a code settled without the success page";
  if (outcome && outcome->kind == RedirectOutcome::Kind::NotCompleted && peer.received().find("no") == std::string::npos)
    return "an error settled without the failure page";
  if (input.size() <= net::loopback::kHeadLimit && input.find("\r\n\r\n") == std::string_view::npos &&
      expected.outcome != outcome)
    return "a short head settled other than its parse says";
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const char* broken = broken_promise(text)) {
    std::fprintf(stderr, "broken promise: %s\ninput: %.*s\n", broken, static_cast<int>(size), text.data());
    std::abort();
  }
  return 0;
}

// The engine's address guard and the redirect-following send, against the fake HTTPS server: sockets
// and kept connections vetoed, redirects rewritten as a browser does.
#include <gtest/gtest.h>

#include <atomic>

#include "net/url.h"
#include "testkit/http_support.h"

namespace corvane::net::address_guard_test {

using testkit::FakeHttps;
using testkit::FakeReply;

struct Seen {
  int status = 0;
  std::string body;
  std::string error;
};

Seen fetch(const Client& client, Request request) {
  return testkit::run_coro<Seen>([&]() -> asio::awaitable<Seen> {
    Seen seen;
    auto reply = co_await client.send(request);
    if (!reply) {
      seen.error = reply.error().message();
      co_return seen;
    }
    seen.status = reply->status();
    auto body = co_await http_body::read_capped(std::move(*reply), 1 << 16);
    if (body) seen.body = *body;
    co_return seen;
  });
}

// A guard that admits only what it resolved itself.
std::shared_ptr<AddressGuard> pinned_only(std::atomic<int>* vetoed) {
  auto guard = std::make_shared<AddressGuard>();
  guard->resolve = [](const std::string&) -> std::expected<std::vector<IpAddress>, std::string> {
    return std::vector<IpAddress>{*IpAddress::parse("93.184.216.34")};
  };
  guard->may_connect = [vetoed](const IpAddress&, bool pinned) {
    if (!pinned) ++*vetoed;
    return pinned;
  };
  return guard;
}

class AddressGuardAgainstFake : public ::testing::Test {
 protected:
  FakeHttps fake{{.hosts = {"guarded.test", "other.test"}}};
  ScopedTransportOverride route{{"127.0.0.1", fake.port(), fake.ca_pem()}};
};

TEST_F(AddressGuardAgainstFake, NewAndKeptConnectionsToUnadmittedAddressesAreVetoed) {
  fake.on("GET", "/", FakeReply::text(200, "hello"));
  // The route sends every connection to 127.0.0.1, which this guard never resolved.
  std::atomic<int> vetoed{0};
  ClientConfig config;
  config.address_guard = pinned_only(&vetoed);
  auto guarded = testkit::test_client(config);
  auto refused = fetch(guarded, testkit::get("https://guarded.test/"));
  EXPECT_EQ(refused.error, "could not connect: the address guard refused a connection to 127.0.0.1");
  EXPECT_GT(vetoed.load(), 0);
  EXPECT_TRUE(fake.requests().empty());

  // A connection an unguarded profile left open is not reused past the guard either.
  auto plain = testkit::test_client();
  EXPECT_EQ(fetch(plain, testkit::get("https://guarded.test/")).body, "hello");
  vetoed = 0;
  auto reused = fetch(guarded, testkit::get("https://guarded.test/"));
  EXPECT_NE(reused.error, "");
  EXPECT_GT(vetoed.load(), 0);
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(AddressGuardAgainstFake, RedirectsAreFollowedAsABrowserDoes) {
  auto redirect = [](int status, std::string to) {
    FakeReply r = FakeReply::text(status, "");
    r.headers.push_back({"Location", std::move(to)});
    return r;
  };
  fake.on("POST", "/see-other", redirect(303, "/landing?x=1"));
  fake.on("POST", "/temporary", redirect(307, "landing"));
  fake.on("GET", "/elsewhere", redirect(302, "https://other.test/landing"));
  fake.on("GET", "/broken", redirect(301, "https://[::1/"));
  fake.on("GET", "/landing", [](const testkit::FakeRequest& r) {
    return FakeReply::text(200, r.method + " " + r.body + " auth=" + r.header("Authorization").value_or("-") +
                                    " host=" + r.header("Host").value_or("-"));
  });
  fake.on("POST", "/landing", [](const testkit::FakeRequest& r) {
    return FakeReply::text(200, r.method + " " + r.body + " auth=" + r.header("Authorization").value_or("-") +
                                    " host=" + r.header("Host").value_or("-"));
  });
  std::vector<std::vector<std::string>> chains;
  ClientConfig config;
  config.redirect_policy = [&chains](const Url&, const std::vector<std::string>& chain) -> std::expected<void, std::string> {
    chains.push_back(chain);
    return {};
  };
  auto client = testkit::test_client(config);
  auto post = [](std::string url) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = "payload";
    r.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "text/plain"}};
    return r;
  };
  EXPECT_EQ(fetch(client, post("https://guarded.test/see-other")).body, "GET  auth=Bearer k host=guarded.test");
  EXPECT_EQ(chains.back(), std::vector<std::string>{"https://guarded.test/see-other"});
  EXPECT_EQ(fetch(client, post("https://guarded.test/temporary")).body, "POST payload auth=Bearer k host=guarded.test");
  auto get = testkit::get("https://guarded.test/elsewhere");
  get.headers = {{"Authorization", "Bearer k"}};
  EXPECT_EQ(fetch(client, get).body, "GET  auth=- host=other.test");
  EXPECT_EQ(fetch(client, testkit::get("https://guarded.test/broken")).error,
            "error following redirect: invalid redirect location: invalid IPv6 address");

  ClientConfig refusing;
  refusing.redirect_policy = [](const Url& target, const std::vector<std::string>&) -> std::expected<void, std::string> {
    return std::unexpected("no way to " + std::string(target.host()));
  };
  EXPECT_EQ(fetch(testkit::test_client(refusing), testkit::get("https://guarded.test/elsewhere")).error,
            "error following redirect: no way to other.test");
}

}  // namespace corvane::net::address_guard_test

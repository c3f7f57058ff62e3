// The egress guard: one table of addresses under the standard policy, the literal check, widening,
// the guarded resolution, the redirect rule, and a guarded client against the fake HTTPS server.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "base/ascii.h"
#include "net/url.h"
#include "testkit/http_support.h"
#include "tools/egress.h"

namespace corvane::tools::egress_test {

using net::IpAddress;
using testkit::FakeHttps;
using testkit::FakeReply;

IpAddress ip(std::string_view text) {
  auto a = IpAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddress{});
}

net::Url url(std::string_view text) {
  auto u = net::Url::parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

struct AddressCase {
  std::string_view address;
  bool blocked;
};

// Every address named for the guard, both families, mapped and translated forms included.
const AddressCase kStandardPolicy[] = {
    {"127.0.0.1", false}, {"127.5.6.7", false}, {"127.255.255.254", false}, {"::1", false},
    {"0.0.0.0", true}, {"10.1.2.3", true}, {"100.64.0.1", true}, {"169.254.169.254", true},
    {"172.16.0.1", true}, {"172.31.255.255", true}, {"192.0.0.8", true}, {"192.0.2.1", true},
    {"192.168.1.1", true}, {"198.18.0.1", true}, {"198.19.255.255", true}, {"198.51.100.7", true},
    {"203.0.113.9", true}, {"224.0.0.1", true}, {"240.0.0.1", true}, {"255.255.255.255", true},
    {"100.128.0.1", false}, {"172.32.0.1", false}, {"192.0.1.1", false}, {"8.8.8.8", false},
    {"::", true}, {"fc00::1", true}, {"fd12::1", true}, {"fe80::1", true}, {"fec0::1", true},
    {"ff02::1", true}, {"2001:db8::1", true}, {"2002:c000:201::1", true}, {"64:ff9b::808:808", true},
    {"64:ff9b:1::1", true}, {"100::1", true}, {"2001:2::1", true}, {"3fff::1", true}, {"5f00::1", true},
    {"2606:4700::1", false}, {"2606:4700::1111", false},
    {"::ffff:10.0.0.1", true}, {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", false},
    {"64:ff9b::a00:1", true},
    // IPv4-compatible stays IPv6, and no refused network holds it.
    {"::10.0.0.1", false},
};

TEST(EgressPolicy, StandardPolicyTable) {
  EgressPolicy policy;
  for (const auto& c : kStandardPolicy) EXPECT_EQ(policy.is_blocked(ip(c.address)), c.blocked) << c.address;
  EXPECT_EQ(egress::blocked_networks().size(), 28u);
}

TEST(EgressPolicy, LiteralCheckKeepsTheHostAsSerialised) {
  EgressPolicy policy;
  auto v6 = egress::check_literal_ip(policy, url("https://[fd00::5]:8443/mcp?x=1"));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[fd00::5]");
  EXPECT_EQ(v6->ip, ip("fd00::5"));
  EXPECT_EQ(v6->debug(), "EgressBlocked { host: \"[fd00::5]\", ip: fd00::5 }");

  auto metadata = egress::check_literal_ip(policy, url("http://0xA9.254.169.254/latest"));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->message(),
            "egress to `169.254.169.254` (169.254.169.254) is blocked: the SSRF guard refuses non-public addresses "
            "(loopback is reachable; private/LAN, link-local, and cloud-metadata ranges are not)");

  auto mapped = egress::check_literal_ip(policy, url("https://[::ffff:10.0.0.1]/"));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->ip.family(), IpAddress::Family::v6);
  EXPECT_EQ(mapped->host, "[::ffff:a00:1]");

  EXPECT_FALSE(egress::check_literal_ip(policy, url("https://metadata.internal/")));
  EXPECT_FALSE(egress::check_literal_ip(policy, url("https://127.0.0.1:9/")));
  EXPECT_FALSE(egress::check_literal_ip(policy, url("https://8.8.8.8/")));
}

TEST(EgressPolicy, WideningAdmitsOneHostAndNothingElse) {
  const EgressPolicy standard;

  auto v6 = egress::policy_allowing_url(standard, "https://[fd00::5]:8443/x");
  EXPECT_FALSE(v6.is_blocked(ip("fd00::5")));
  EXPECT_TRUE(v6.is_blocked(ip("fd00::6")));

  auto mapped = egress::policy_allowing_url(standard, "http://[::ffff:10.0.0.5]/");
  ASSERT_EQ(mapped.allowed_nets().size(), 1u);
  EXPECT_EQ(mapped.allowed_nets()[0].address, ip("10.0.0.5"));
  EXPECT_EQ(mapped.allowed_nets()[0].prefix, 32);
  EXPECT_FALSE(mapped.is_blocked(ip("10.0.0.5")));
  EXPECT_TRUE(mapped.is_blocked(ip("10.0.0.6")));

  auto lan = egress::policy_allowing_url(standard, "wss://192.168.1.20:9000/path");
  EXPECT_FALSE(lan.is_blocked(ip("192.168.1.20")));
  EXPECT_TRUE(lan.is_blocked(ip("192.168.1.21")));

  auto named = egress::policy_allowing_url(standard, "https://Internal.Example./mcp");
  EXPECT_EQ(named.allowed_hosts(), std::vector<std::string>{"internal.example"});
  EXPECT_TRUE(named.allowed_nets().empty());
  EXPECT_TRUE(named.allow_loopback());
  // The original is untouched: widening builds a new list.
  EXPECT_TRUE(standard.allowed_hosts().empty());

  for (std::string_view text : {"not a url", "", "ftp://example.com/", "https://"}) {
    auto same = egress::policy_allowing_url(standard, text);
    EXPECT_TRUE(same.allowed_hosts().empty()) << text;
    EXPECT_TRUE(same.allowed_nets().empty()) << text;
    for (const auto& c : kStandardPolicy) EXPECT_EQ(same.is_blocked(ip(c.address)), c.blocked) << text;
  }
}

TEST(EgressResolver, RefusesANameWithAnyBlockedAddressUnlessTheNameIsAdmitted) {
  const std::map<std::string, std::vector<std::string>> zone = {
      {"mixed.test", {"93.184.216.34", "10.0.0.7"}},
      {"private2.test", {"10.0.0.7", "192.168.0.9"}},
      {"internal.example", {"10.0.0.9", "fd00::9"}},
      {"other.test", {"10.0.0.9"}},
      {"public.test", {"93.184.216.34", "2606:4700::1"}},
  };
  egress::NameLookup lookup = [&zone](const std::string& host) -> std::expected<std::vector<IpAddress>, std::string> {
    std::string key = ascii::to_lower(host);
    if (!key.empty() && key.back() == '.') key.pop_back();
    auto it = zone.find(key);
    if (it == zone.end()) return std::unexpected(std::string("failed to look up address information: Name or service not known"));
    std::vector<IpAddress> out;
    for (const auto& a : it->second) out.push_back(ip(a));
    return out;
  };
  auto policy = egress::policy_allowing_url(EgressPolicy(), "https://Internal.Example./");
  struct Case {
    std::string host;
    std::string expected;  // the addresses joined by ",", or the refusal
  };
  const Case cases[] = {
      {"mixed.test", "SSRF guard: host `mixed.test` resolves to non-public address 10.0.0.7 \u2014 refused"},
      {"private2.test", "SSRF guard: host `private2.test` resolves to non-public address 10.0.0.7 \u2014 refused"},
      {"internal.example", "10.0.0.9,fd00::9"},
      {"INTERNAL.EXAMPLE", "10.0.0.9,fd00::9"},
      {"Internal.Example.", "10.0.0.9,fd00::9"},
      {"other.test", "SSRF guard: host `other.test` resolves to non-public address 10.0.0.9 \u2014 refused"},
      {"public.test", "93.184.216.34,2606:4700::1"},
      {"nowhere.test", "failed to look up address information: Name or service not known"},
  };
  for (const auto& c : cases) {
    auto r = egress::resolve_guarded(policy, lookup, c.host);
    std::string got;
    if (!r) got = r.error();
    else
      for (const auto& a : *r) got += (got.empty() ? "" : ",") + a.to_string();
    EXPECT_EQ(got, c.expected) << c.host;
  }
}

TEST(EgressRedirects, RuleBoundsTheChainAndRefusesBlockedLiterals) {
  auto rule = egress::redirect_policy(EgressPolicy());
  std::vector<std::string> chain;
  for (int i = 1; i <= 9; ++i) {
    chain.push_back("https://a.test/" + std::to_string(i));
    EXPECT_TRUE(rule(url("https://a.test/next"), chain)) << i;
  }
  chain.push_back("https://a.test/10");
  auto tenth = rule(url("https://a.test/next"), chain);
  ASSERT_FALSE(tenth);
  EXPECT_EQ(tenth.error(), "too many redirects");

  auto blocked = rule(url("https://10.0.0.1/x"), {"https://a.test/"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), (EgressBlocked{"10.0.0.1", ip("10.0.0.1")}.message()));
  EXPECT_TRUE(rule(url("https://8.8.8.8/x"), {"https://a.test/"}));
  EXPECT_TRUE(rule(url("https://private.test/x"), {"https://a.test/"}));
}

// A guarded client against the fake HTTPS server: every connection is routed to it, while names and
// certificates stay those of the URLs.
class GuardedClient : public ::testing::Test {
 protected:
  FakeHttps fake{{.hosts = {"mcp.example", "127.0.0.1", "169.254.169.254", "rebind.test", "private.test"}}};

  std::map<std::string, std::vector<IpAddress>> zone = {
      {"mcp.example", {ip("93.184.216.34")}},
      {"private.test", {ip("10.0.0.5")}},
      {"rebind.test", {ip("127.0.0.1")}},
  };
  std::atomic<int> lookups{0};
  std::atomic<int> socket_checks{0};

  net::ClientConfig guarded(EgressPolicy policy = {}) {
    net::ClientConfig config;
    egress::install_resolver(config, policy, [this](const std::string& host) -> std::expected<std::vector<IpAddress>, std::string> {
      ++lookups;
      auto it = zone.find(host);
      if (it == zone.end()) return std::unexpected(std::string("no such host"));
      return it->second;
    });
    // Counts every socket the engine asks the guard about.
    auto inner = config.address_guard;
    auto counted = std::make_shared<net::AddressGuard>(*inner);
    counted->may_connect = [this, inner](const IpAddress& a, bool pinned) {
      ++socket_checks;
      return inner->may_connect(a, pinned);
    };
    config.address_guard = counted;
    config.redirect_policy = egress::redirect_policy(policy);
    return config;
  }

  struct Seen {
    int status = 0;
    std::string body;
    std::string error;
  };
  Seen fetch(const net::ClientConfig& config, std::string target) {
    auto client = testkit::test_client(config);
    return testkit::run_coro<Seen>([&]() -> asio::awaitable<Seen> {
      Seen seen;
      auto reply = co_await client.send(testkit::get(target));
      if (!reply) {
        seen.error = reply.error().message();
        co_return seen;
      }
      seen.status = reply->status();
      auto body = co_await net::http_body::read_capped(std::move(*reply), 1 << 16);
      if (body) seen.body = *body;
      co_return seen;
    });
  }
};

TEST_F(GuardedClient, RedirectChainsStopAtTheTenthRequest) {
  net::ScopedTransportOverride route({"127.0.0.1", fake.port(), fake.ca_pem()});
  fake.on("GET", "/hop/*", [](const testkit::FakeRequest& r) {
    int n = std::stoi(r.path.substr(5));
    FakeReply reply = FakeReply::text(302, "");
    reply.headers.push_back({"Location", "/hop/" + std::to_string(n + 1)});
    return reply;
  });
  auto seen = fetch(guarded(), "https://mcp.example/hop/1");
  EXPECT_EQ(seen.error, "error following redirect: too many redirects");
  EXPECT_EQ(fake.requests().size(), 10u);
}

TEST_F(GuardedClient, RedirectToTheMetadataAddressIsRefusedAndLoopbackIsFollowed) {
  net::ScopedTransportOverride route({"127.0.0.1", fake.port(), fake.ca_pem()});
  auto redirect = [](std::string to) {
    FakeReply r = FakeReply::text(307, "");
    r.headers.push_back({"Location", std::move(to)});
    return r;
  };
  fake.on("GET", "/metadata", redirect("https://169.254.169.254/latest/meta-data"));
  fake.on("GET", "/local", redirect("https://127.0.0.1/ok"));
  fake.on("GET", "/ok", FakeReply::text(200, "fine"));

  auto refused = fetch(guarded(), "https://mcp.example/metadata");
  EXPECT_EQ(refused.error,
            ("error following redirect: " + EgressBlocked{"169.254.169.254", ip("169.254.169.254")}.message()));
  EXPECT_EQ(fake.requests().size(), 1u);

  auto followed = fetch(guarded(), "https://mcp.example/local");
  EXPECT_EQ(followed.error, "");
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "fine");
  EXPECT_EQ(fake.requests().back().path, "/ok");
}

TEST_F(GuardedClient, APrivateNameIsRefusedBeforeAnySocketOpens) {
  net::ScopedTransportOverride route({"127.0.0.1", fake.port(), fake.ca_pem()});
  fake.on("GET", "/", FakeReply::text(200, "should not be reached"));
  auto seen = fetch(guarded(), "https://private.test/");
  EXPECT_EQ(seen.error,
            "could not connect: SSRF guard: host `private.test` resolves to non-public address 10.0.0.5 \u2014 refused");
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(socket_checks.load(), 0);
  EXPECT_TRUE(fake.requests().empty());

  // The server's own URL widens the policy: the same name is then reached.
  auto widened = guarded(egress::policy_allowing_url(EgressPolicy(), "https://private.test/mcp"));
  EXPECT_EQ(fetch(widened, "https://private.test/").body, "should not be reached");
  EXPECT_GT(socket_checks.load(), 0);
}

TEST_F(GuardedClient, TheConnectionGoesToThePinnedAddress) {
  // libcurl is sent to rebind.test itself, a name no name server knows: only the pinned 127.0.0.1 lets
  // the request through.
  net::ScopedTransportOverride route({"rebind.test", fake.port(), fake.ca_pem()});
  fake.on("GET", "/pinned", FakeReply::text(200, "pinned"));
  auto seen = fetch(guarded(), "https://rebind.test:" + std::to_string(fake.port()) + "/pinned");
  EXPECT_EQ(seen.error, "");
  EXPECT_EQ(seen.body, "pinned");
}

TEST_F(GuardedClient, TheEnvironmentsProxyIsNotUsed) {
  httplib::Server plain;
  plain.Get("/direct", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  const int port = plain.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { plain.listen_after_bind(); });
  while (!plain.is_running()) std::this_thread::yield();
  // A proxy that refuses every connection: a request sent through it fails.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  const std::string target = "http://127.0.0.1:" + std::to_string(port) + "/direct";
  auto direct = fetch(guarded(), target);
  auto proxied = fetch(net::ClientConfig{}, target);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  plain.stop();
  serve.join();
  EXPECT_EQ(direct.error, "");
  EXPECT_EQ(direct.body, "direct");
  EXPECT_NE(proxied.error, "") << "the environment's proxy was not in force: the test shows nothing";
}

}  // namespace corvane::tools::egress_test

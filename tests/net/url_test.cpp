// The URL reader: a table of inputs with their serialised form or failure text, relative references,
// and a differential run against Node's URL over a corpus of hosts.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/url.h"
#include "testkit/temp_dir.h"

namespace corvane::net::url_test {

std::string outcome(std::string_view input) {
  auto url = Url::parse(input);
  return url ? url->href() : "error: " + url.error().message;
}

struct Case {
  std::string_view input;
  std::string_view expected;  // href, or "error: <message>"
};

const Case kCases[] = {
    // scheme and domain lower-cased, default ports dropped, empty path becomes "/"
    {"HTTPS://Example.COM:443", "https://example.com/"},
    {"http://example.com:80/a", "http://example.com/a"},
    {"ws://example.com:80", "ws://example.com/"},
    {"wss://example.com:443/x", "wss://example.com/x"},
    {"https://example.com:80", "https://example.com:80/"},
    {"http://example.com:0080/", "http://example.com/"},
    {"http://example.com:/", "http://example.com/"},
    {"  https://example.com/\t\n ", "https://example.com/"},
    {"https://exa\tmple.com/", "https://example.com/"},
    {"http:example.com/a", "http://example.com/a"},
    {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
    {"https:///example.com/", "https://example.com/"},
    // IPv4 number forms
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://2130706433/", "http://127.0.0.1/"},
    {"http://0177.0.0.1/", "http://127.0.0.1/"},
    {"http://127.1/", "http://127.0.0.1/"},
    {"http://0xA9.254.169.254/", "http://169.254.169.254/"},
    {"http://169.254.43518/", "http://169.254.169.254/"},
    {"http://10.0.0.5./", "http://10.0.0.5/"},
    {"http://0x/", "http://0.0.0.0/"},
    {"http://1.2.3.256/", "error: invalid IPv4 address"},
    {"http://1.2.3.4.5/", "error: invalid IPv4 address"},
    {"http://1..2/", "error: invalid IPv4 address"},
    {"http://4294967296/", "error: invalid IPv4 address"},
    {"http://09.0.0.1/", "error: invalid IPv4 address"},
    {"http://1.2.3.a/", "http://1.2.3.a/"},
    {"http://a.0x1g/", "http://a.0x1g/"},
    // IPv6
    {"http://[FD00:0:0:0:0:0:0:5]:8080/p", "http://[fd00::5]:8080/p"},
    {"http://[::ffff:10.0.0.1]/", "http://[::ffff:a00:1]/"},
    {"http://[::1]/", "http://[::1]/"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
    {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
    {"http://[::]/", "http://[::]/"},
    {"http://[::1.2.3.4]/", "http://[::102:304]/"},
    {"http://[1:2:3:4:5:6:7:8:9]/", "error: invalid IPv6 address"},
    {"http://[::1/", "error: invalid IPv6 address"},
    {"http://[::1.2.3]/", "error: invalid IPv6 address"},
    {"http://[::01.2.3.4]/", "error: invalid IPv6 address"},
    {"http://[:1]/", "error: invalid IPv6 address"},
    {"http://[fe80::1%25eth0]/", "error: invalid IPv6 address"},
    // IDNA
    {"https://Bücher.example/", "https://xn--bcher-kva.example/"},
    {"https://faß.de/", "https://xn--fa-hia.de/"},
    {"https://ＥＸＡＭＰＬＥ.com/", "https://example.com/"},
    {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
    {"https://%65xample.com/", "https://example.com/"},
    {"https://xn--a.example/", "error: invalid international domain name"},
    {"https://exa%ffmple.com/", "error: invalid international domain name"},
    {"https://exa mple.com/", "error: invalid domain character"},
    {"https://exa%20mple.com/", "error: invalid domain character"},
    {"https://a<b/", "error: invalid domain character"},
    {"https://-x-.example/", "https://-x-.example/"},
    // ports and hosts
    {"https://example.com:65536/", "error: invalid port number"},
    {"https://example.com:8a/", "error: invalid port number"},
    {"https://example.com:65535/", "https://example.com:65535/"},
    {"https:///", "error: empty host"},
    {"https://user@/", "error: empty host"},
    {"https://:443/", "error: empty host"},
    // user info, path, query, fragment
    {"https://us er:p@ss@example.com/", "https://us%20er:p%40ss@example.com/"},
    {"https://example.com/a b/%2e%2E/c<>", "https://example.com/c%3C%3E"},
    {"https://example.com/a/./b/../../c/..", "https://example.com/"},
    {"https://example.com/a/b/.", "https://example.com/a/b/"},
    {"https://example.com/?a b'c#x y`", "https://example.com/?a%20b%27c#x%20y%60"},
    {"https://example.com?", "https://example.com/?"},
    {"https://example.com/é", "https://example.com/%C3%A9"},
    // refused forms
    {"example.com/x", "error: relative URL without a base"},
    {"//example.com/x", "error: relative URL without a base"},
    {"", "error: relative URL without a base"},
    {"ftp://example.com/", "error: unsupported URL scheme"},
    {"file:///etc/passwd", "error: unsupported URL scheme"},
    {"localhost:8080", "error: unsupported URL scheme"},
};

TEST(UrlParse, TableOfInputsGivesTheSerialisedFormOrTheFailure) {
  for (const auto& c : kCases) EXPECT_EQ(outcome(c.input), c.expected) << c.input;
}

TEST(UrlParse, PartsOfAParsedUrl) {
  auto url = Url::parse("https://u:p@[FD00::5]:8443/a?q=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "u");
  EXPECT_EQ(url->password(), "p");
  EXPECT_EQ(url->host(), "[fd00::5]");
  EXPECT_EQ(url->host_kind(), Url::HostKind::ipv6);
  EXPECT_EQ(url->ip(), IpAddress::parse("fd00::5"));
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "f");

  auto plain = Url::parse("http://0x7f.1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host_kind(), Url::HostKind::ipv4);
  EXPECT_EQ(plain->ip(), IpAddress::parse("127.0.0.1"));
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 80);
  EXPECT_EQ(plain->query(), std::nullopt);

  auto named = Url::parse("wss://Host.Example.");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->host(), "host.example.");
  EXPECT_EQ(named->host_kind(), Url::HostKind::domain);
  EXPECT_EQ(named->ip(), std::nullopt);
  EXPECT_EQ(named->port_or_default(), 443);
}

TEST(UrlParse, ReferencesReadAgainstABase) {
  auto base = Url::parse("https://u@example.com:8443/a/b/c?q#f");
  ASSERT_TRUE(base);
  const Case cases[] = {
      {"https://other.example/x", "https://other.example/x"},
      {"http://other.example/x", "http://other.example/x"},
      {"//other.example/x", "https://other.example/x"},
      {"/x/../y", "https://u@example.com:8443/y"},
      {"\\x", "https://u@example.com:8443/x"},
      {"d", "https://u@example.com:8443/a/b/d"},
      {"../d", "https://u@example.com:8443/a/d"},
      {"?z", "https://u@example.com:8443/a/b/c?z"},
      {"#g", "https://u@example.com:8443/a/b/c?q#g"},
      {"", "https://u@example.com:8443/a/b/c?q"},
      {"https:d", "https://u@example.com:8443/a/b/d"},
      {"//[::1", "error: invalid IPv6 address"},
      {"ftp://x/", "error: unsupported URL scheme"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input, *base);
    EXPECT_EQ(url ? url->href() : "error: " + url.error().message, c.expected) << c.input;
  }
}

TEST(IpAddressText, StrictFormsAndTheMappedView) {
  EXPECT_EQ(IpAddress::parse("10.0.0.1")->to_string(), "10.0.0.1");
  EXPECT_EQ(IpAddress::parse("FD00:0::5")->to_string(), "fd00::5");
  EXPECT_FALSE(IpAddress::parse("0x7f.1"));
  EXPECT_FALSE(IpAddress::parse("[::1]"));
  EXPECT_FALSE(IpAddress::parse(""));
  EXPECT_EQ(IpAddress::parse("::ffff:10.0.0.1")->unmapped(), *IpAddress::parse("10.0.0.1"));
  EXPECT_EQ(IpAddress::parse("::10.0.0.1")->unmapped().family(), IpAddress::Family::v6);
  EXPECT_EQ(IpAddress::parse("64:ff9b::a00:1")->unmapped().family(), IpAddress::Family::v6);
}

// Hosts in every form the guard has to read the same way a browser does.
const std::vector<std::string> kHostCorpus = {
    "http://example.com/", "http://EXAMPLE.com./", "http://a..b/", "http://0x7f.1/", "http://0x7F.0.0.1/",
    "http://0177.1/", "http://017700000001/", "http://2130706433/", "http://127.0.0.1.:8080/",
    "http://0.0.0.0/", "http://0/", "http://00/", "http://0x/", "http://0xffffffff/", "http://0x100000000/",
    "http://4294967295/", "http://256.0.0.1/", "http://1.256/", "http://1.65536/", "http://1.2.65535/",
    "http://1.2.3.4.5/", "http://1.2.3.4./", "http://1.2.3.4../", "http://.1.2.3/", "http://1.2.3.0x/",
    "http://08/", "http://0x1g/", "http://a.1/", "http://1.a/", "http://a.0x/", "http://169.254.169.254/",
    "http://0xA9FEA9FE/", "http://[::1]/", "http://[0:0:0:0:0:0:0:1]/", "http://[::ffff:127.0.0.1]/",
    "http://[::ffff:10.0.0.1]/", "http://[64:ff9b::10.0.0.1]/", "http://[::127.0.0.1]/", "http://[fd00::5]:80/",
    "http://[FE80::1]/", "http://[1::]/", "http://[1:2:3:4:5:6:7::]/", "http://[::1:2:3:4:5:6:7]/",
    "http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[1::2::3]/", "http://[::1.2.3.04]/",
    "http://[::1.2.3.4.5]/", "http://[12345::]/", "http://[::1]x/", "http://[::1]:0/", "http://[::1/",
    "http://::1/", "https://Bücher.example/", "https://faß.de/", "https://ΣΟΦΟΣ.gr/", "https://日本語.jp/",
    "https://xn--bcher-kva.example/", "https://XN--BCHER-KVA.example/", "https://xn--/", "https://xn--a.b/",
    "https://%62%C3%BCcher.example/", "https://%zz.example/", "https://a%2Eb/", "https://a%00b/",
    "https://ex ample/", "https://exa|mple/", "https://ex*ample.com/", "https://ex_ample.com/",
    "https://-lead.example/", "https://trail-.example/", "https://ab--cd.example/", "https://ＡＢＣ.com/",
    "https://a。b/", "https://example.com:443/", "https://example.com:0443/", "https://example.com:65535/",
    "https://example.com:65536/", "https://example.com:-1/", "https://example.com: 80/", "https://:80/",
    "ws://example.com:80/", "wss://example.com:443/", "ws://[::1]:9000/x", "wss://127.1/",
    "https://user:pass@example.com/", "https://@example.com/", "https://a@b@example.com/",
    "https://\u3300\u3300\u3300\u3300\u3300\u3300\u3300\u3300\u3300\u3300\u3300\u3300.example/",
    "https://\uFDFA.example/", "https://a\u200Db.example/", "https://\u0661\u0662a.example/",
    "http:/example.com/", "http:\\\\example.com/", "HTTP://EXAMPLE.COM/", "https://exa%41mple.com/",
};

TEST(UrlParse, AgreesWithNodesUrlOverTheHostCorpus) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  testkit::TempDir dir;
  const auto corpus = dir.path() / "corpus.json";
  std::ofstream(corpus) << nlohmann::json(kHostCorpus).dump();
  const std::string script =
      "const fs=require('fs');const c=JSON.parse(fs.readFileSync(process.argv[1],'utf8'));"
      "console.log(JSON.stringify(c.map(u=>{try{return new URL(u).href}catch(e){return null}})))";
  const std::string command = "node -e \"" + script + "\" " + corpus.string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << out;
  auto expected = nlohmann::json::parse(out);
  ASSERT_EQ(expected.size(), kHostCorpus.size());
  for (std::size_t i = 0; i < kHostCorpus.size(); ++i) {
    auto ours = Url::parse(kHostCorpus[i]);
    if (expected[i].is_null()) {
      EXPECT_FALSE(ours) << kHostCorpus[i] << " parsed as " << (ours ? ours->href() : "");
    } else {
      ASSERT_TRUE(ours) << kHostCorpus[i] << ": " << ours.error().message;
      EXPECT_EQ(ours->href(), expected[i].get<std::string>()) << kHostCorpus[i];
    }
  }
}

}  // namespace corvane::net::url_test

// The plan client's cookie jar: only Cloudflare's cookies get in, only towards the plan's hosts over
// https, and only Cloudflare pieces go out; the store inside matches domain, path and expiry.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "router/cookie_jar.h"

namespace corvane::router::cookie_jar_test {

using namespace std::chrono_literals;
using namespace cookie_jar;

TEST(CookieJar, CloudflareNames) {
  for (std::string_view name : {"__cflb", "__cf_bm", "__cfseq", "_cfuvid", "__cfruid", "cf_use_ob", "cf_ob_info",
                                "cf_clearance", "__cfwaitingroom", "cf_chl_", "cf_chl_rc_ni", "cf_chl_2"})
    EXPECT_TRUE(is_cloudflare_cookie(name)) << name;
  for (std::string_view name : {"__CF_BM", "CF_Clearance", "__cf_bm ", "__cf_bmx", "_cf_bm", "cf_chl", "CF_CHL_x",
                                "session", "", "__Secure-next-auth.session-token"})
    EXPECT_FALSE(is_cloudflare_cookie(name)) << name;
}

TEST(CookieJar, InboundFilter) {
  struct Case {
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"__cf_bm=abc; Path=/; HttpOnly; Secure", true},
      {"cf_clearance=x", true},
      {"cf_chl_anything_at_all=1", true},
      {" __cf_bm =abc", true},
      {"\t_cfuvid\t=v", true},
      {"__CF_BM=abc", false},
      {"session=abc", false},
      {"__cf_bm", false},
      {"=__cf_bm", false},
      {"  =x", false},
      {"__cf_bm=abc; Path=/caf\xC3\xA9", false},
      {"__cf_bm=\x80", false},
      {"__cf_bm=a\x01", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts(c.value), c.accepted) << c.value;
}

TEST(CookieJar, LazyFilterSkips) {
  const std::vector<std::string_view> values = {"sid=1", "__cf_bm=a", "track=2", "cf_clearance=b"};
  SetCookieFilter two(values);
  EXPECT_EQ(two.skip(2), 0u);
  EXPECT_EQ(two.next(), std::nullopt);
  SetCookieFilter three(values);
  EXPECT_EQ(three.skip(3), 1u);
  SetCookieFilter walk(values);
  EXPECT_EQ(walk.next(), "__cf_bm=a");
  EXPECT_EQ(walk.next(), "cf_clearance=b");
  EXPECT_EQ(walk.next(), std::nullopt);
}

TEST(CookieJar, Scope) {
  for (std::string_view url : {"https://chatgpt.com/backend-api/codex/responses", "https://CHATGPT.com/",
                               "https://a.b.chatgpt.com/x", "https://chat.openai.com/", "https://chatgpt.com:8443/"})
    EXPECT_TRUE(in_scope(url)) << url;
  for (std::string_view url : {"http://chatgpt.com/", "https://evilchatgpt.com/", "https://chatgpt.com.evil.net/",
                               "https://openai.com/", "https://api.openai.com/", "https://x.chat.openai.com/",
                               "https://openrouter.ai/", "not a url", "wss://chatgpt.com/"})
    EXPECT_FALSE(in_scope(url)) << url;
}

TEST(CookieJar, OutboundFilter) {
  EXPECT_EQ(outbound("__cf_bm=a; sid=secret; cf_clearance=b"), "__cf_bm=a; cf_clearance=b");
  EXPECT_EQ(outbound("  __cf_bm=a ;track=1;cf_chl_x=2  "), "__cf_bm=a; cf_chl_x=2");
  EXPECT_EQ(outbound("sid=1; track=2"), std::nullopt);
  EXPECT_EQ(outbound(""), std::nullopt);
  EXPECT_EQ(outbound("__cf_bm; =x; __cf_bm=ok"), "__cf_bm=ok");
  EXPECT_EQ(outbound("__cf_bm=a; sid=caf\xC3\xA9"), std::nullopt) << "a stray byte anywhere sends nothing";
}

struct JarFixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Clock::system_time(std::chrono::seconds(1'700'000'000)));
  CookieJar jar{clock};
  void set(std::string url, std::vector<std::string_view> values) { jar.store(values, url); }
};

TEST_F(JarFixture, KeepsOnlyCloudflareCookiesFromThePlanHosts) {
  set("https://chatgpt.com/backend-api/codex/responses",
      {"__cf_bm=bm1; Path=/; Secure; HttpOnly", "__Secure-next-auth.session-token=SECRET; Path=/", "_cfuvid=u1",
       "cf_chl_rc_m=9; Path=/"});
  set("https://evil.example/", {"__cf_bm=planted"});
  set("http://chatgpt.com/", {"cf_clearance=plain"});
  EXPECT_EQ(jar.size(), 3u);
  // _cfuvid took the reply URL's directory as its path.
  EXPECT_EQ(jar.cookies("https://chatgpt.com/backend-api/codex/models"), "_cfuvid=u1; __cf_bm=bm1; cf_chl_rc_m=9");
  EXPECT_EQ(jar.cookies("https://chatgpt.com/"), "__cf_bm=bm1; cf_chl_rc_m=9");
  EXPECT_EQ(jar.cookies("https://api.chatgpt.com/"), std::nullopt) << "host-only cookies stay on their host";
  EXPECT_EQ(jar.cookies("http://chatgpt.com/"), std::nullopt);
  EXPECT_EQ(jar.cookies("https://evil.example/"), std::nullopt);
}

TEST_F(JarFixture, DomainPathAndExpiry) {
  set("https://chatgpt.com/a/b", {"__cf_bm=wide; Domain=.chatgpt.com; Path=/", "__cflb=deep; Path=/a",
                                   "cf_clearance=short; Max-Age=60", "__cfruid=dated; Expires=Tue, 14 Nov 2023 23:13:20 GMT",
                                   "__cfseq=foreign; Domain=openai.com", "cf_ob_info=tld; Domain=com"});
  EXPECT_EQ(jar.size(), 4u);
  EXPECT_EQ(jar.cookies("https://ab.chatgpt.com/a/x"), "__cf_bm=wide");
  EXPECT_EQ(jar.cookies("https://chatgpt.com/ab"), "__cf_bm=wide") << "\"/a\" is no prefix of \"/ab\"";
  EXPECT_EQ(jar.cookies("https://chatgpt.com/a/x"), "__cflb=deep; cf_clearance=short; __cfruid=dated; __cf_bm=wide");

  clock->advance(61s);
  EXPECT_EQ(jar.cookies("https://chatgpt.com/a/x"), "__cflb=deep; __cfruid=dated; __cf_bm=wide");
  clock->advance(1h);
  EXPECT_EQ(jar.cookies("https://chatgpt.com/a/x"), "__cflb=deep; __cf_bm=wide");

  // The same name, domain and path replaces; a past lifetime removes.
  set("https://chatgpt.com/", {"__cf_bm=wide2; Domain=chatgpt.com; Path=/", "__cflb=gone; Path=/a; Max-Age=0"});
  EXPECT_EQ(jar.cookies("https://chatgpt.com/a/x"), "__cf_bm=wide2");
}

TEST_F(JarFixture, AddsAndReplacesTheRequestHeader) {
  set("https://chatgpt.com/", {"__cf_bm=bm"});
  net::Request r;
  r.url = "https://chatgpt.com/backend-api/codex/responses";
  r.headers = {{"cookie", "sid=stale"}, {"Authorization", "Bearer t"}};
  jar.add_to(r);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].name, "Authorization");
  EXPECT_EQ(r.headers[1].name, "Cookie");
  EXPECT_EQ(r.headers[1].value, "__cf_bm=bm");

  r.url = "https://api.openai.com/v1/x";
  jar.add_to(r);
  ASSERT_EQ(r.headers.size(), 1u) << "no Cookie header leaves for another host";

  // store_reply reads every Set-Cookie of a reply, whatever the letter case of the name.
  jar.store_reply({{"set-cookie", "cf_clearance=c"}, {"Set-Cookie", "sid=1"}, {"SET-COOKIE", "_cfuvid=u"}},
                  "https://chatgpt.com/");
  EXPECT_EQ(jar.cookies("https://chatgpt.com/"), "__cf_bm=bm; cf_clearance=c; _cfuvid=u");
}

TEST_F(JarFixture, HoldsAtMostItsLimit) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i <= CookieJar::kMaxCookies; ++i) names.push_back("cf_chl_" + std::to_string(i) + "=v");
  std::vector<std::string_view> values(names.begin(), names.end());
  set("https://chatgpt.com/", values);
  EXPECT_EQ(jar.size(), CookieJar::kMaxCookies);
  EXPECT_FALSE(jar.cookies("https://chatgpt.com/")->starts_with("cf_chl_0=")) << "the oldest went first";
}

}  // namespace corvane::router::cookie_jar_test

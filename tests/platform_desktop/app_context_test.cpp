// The application context: window values, the page policies and the permission check of every call.
#include "platform/desktop/app_context.h"

#include <gtest/gtest.h>

#include <set>

namespace corvane::platform::desktop {
namespace {

TEST(AppContext, MainWindowAndPolicies) {
  auto c = build_app_context();
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.url, "index.html");
  EXPECT_EQ(c.window.title, "Brisklode");
  EXPECT_EQ(std::pair(c.window.width, c.window.height), std::pair(1280, 800));
  EXPECT_EQ(std::pair(c.window.min_width, c.window.min_height), std::pair(960, 600));
  EXPECT_FALSE(c.window.center);
  EXPECT_TRUE(c.window.incognito);
  EXPECT_EQ(c.package.version, "1.2.3");
  EXPECT_EQ(c.identifier, "com.kelvanor.brisklode");
  EXPECT_EQ(c.production_csp.size(), 239u);
  EXPECT_EQ(c.development_csp.size(), 255u);
  // The two differ only by inline styles.
  std::string dev = c.development_csp;
  dev.erase(dev.find(" 'unsafe-inline'"), std::string_view(" 'unsafe-inline'").size());
  EXPECT_EQ(dev, c.production_csp);
}

TEST(AppContext, TheLargeStackThreadGivesTheSameContext) {
  auto c = create_app_context_on_large_stack();
  auto d = build_app_context();
  EXPECT_EQ(c.window.label, d.window.label);
  EXPECT_EQ(c.permissions.size(), d.permissions.size());
  EXPECT_EQ(c.acl.grant_count(), d.acl.grant_count());
  EXPECT_EQ(kUpdaterTarget, "linux-x86_64");
}

TEST(AppContext, EveryDesktopCommandHasOneAllowAndOneDenyPermission) {
  auto c = build_app_context();
  ASSERT_EQ(desktop_commands().size(), 145u);
  ASSERT_EQ(c.permissions.size(), 290u);
  std::set<std::string> ids;
  for (auto& p : c.permissions) ids.insert(p.identifier);
  EXPECT_EQ(ids.size(), 290u);
  for (std::string_view cmd : desktop_commands()) {
    EXPECT_TRUE(ids.contains(permission_identifier(true, cmd))) << cmd;
    EXPECT_TRUE(ids.contains(permission_identifier(false, cmd))) << cmd;
    EXPECT_TRUE(c.acl.check(cmd, "main", true)) << cmd;
  }
  EXPECT_EQ(permission_identifier(true, "memory_create_cmd"), "allow-memory-create-cmd");
  EXPECT_EQ(permission_identifier(false, "account_delete"), "deny-account-delete");
}

TEST(AppContext, PermissionCheck) {
  auto c = build_app_context();
  struct Case {
    std::string_view key;
    std::string_view window;
    bool local;
    bool admitted;
  };
  const Case cases[] = {
      {"session_list", "main", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|message", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:opener|open_url", "main", true, true},
      // Not granted: the save dialog, process exit, revealing a file, every notification command.
      {"plugin:dialog|save", "main", true, false},
      {"plugin:process|exit", "main", true, false},
      {"plugin:opener|reveal_item_in_dir", "main", true, false},
      {"plugin:notification|notify", "main", true, false},
      {"plugin:notification|request_permission", "main", true, false},
      // Exact names only.
      {"Focus_set", "main", true, false},
      {"focus_sett", "main", true, false},
      {"", "main", true, false},
      // Another window or remote content gets nothing.
      {"session_list", "main2", true, false},
      {"session_list", "mai", true, false},
      {"session_list", "main", false, false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(c.acl.check(tc.key, tc.window, tc.local).has_value(), tc.admitted)
        << tc.key << " from " << tc.window << (tc.local ? " (local)" : " (remote)");
  }
  EXPECT_EQ(Acl::refusal("plugin:process|exit"), "Command plugin:process|exit not allowed by ACL");
}

TEST(AppContext, OpenerScopeAdmitsWebLinksAndTheSupportAddressOnly) {
  auto c = build_app_context();
  auto admitted = c.acl.check("plugin:opener|open_url", "main", true);
  ASSERT_TRUE(admitted && admitted->scope);
  const CommandScope& scope = *admitted->scope;
  struct Case {
    std::string_view url;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.com/a?b=c", true},
      {"http://localhost:8080/", true},
      {"mailto:support@kelvanor.com", true},
      {"mailto:someone@else.com", false},
      {"mailto:support@kelvanor.com?subject=x", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"javascript:alert(1)", false},
      {"HTTPS://EXAMPLE.COM", false},
      {"", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(scope.admits_url(tc.url), tc.ok) << tc.url;
  // No other grant carries a scope.
  EXPECT_EQ(c.acl.check("session_list", "main", true)->scope, nullptr);
}

TEST(AppContext, DenyListWinsOverAGrantAndDenyPatternsWinOverAllowPatterns) {
  Acl acl;
  acl.grant("x", Grant{.local = true, .window_patterns = {"ma*"}, .scope = std::nullopt});
  EXPECT_TRUE(acl.check("x", "main", true));
  acl.deny("x");
  EXPECT_FALSE(acl.check("x", "main", true));
  CommandScope scope{.allow_urls = {"https://*"}, .deny_urls = {"https://bad.example/*"}};
  EXPECT_TRUE(scope.admits_url("https://good.example/"));
  EXPECT_FALSE(scope.admits_url("https://bad.example/x"));
}

TEST(AppContext, GlobMatch) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},    {"main", "main2", false}, {"main", "Main", false}, {"*", "", true},
      {"*", "anything", true},   {"m?in", "main", true},   {"m*n", "main", true},   {"m*n", "mains", false},
      {"*a*b*c", "xaxbxc", true}, {"*a*b*c", "xaxcxb", false}, {"", "", true},      {"", "x", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(glob_match(tc.pattern, tc.text), tc.match) << tc.pattern << " ~ " << tc.text;
}

}  // namespace
}  // namespace corvane::platform::desktop

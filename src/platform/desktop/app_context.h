#pragma once
// The application context: the one value the desktop shell needs before it opens the application (who
// it is, its one window, the page policy, the command permissions). Built once at start by
// build_app_context() and read-only afterwards, so it needs no lock.
//
// Permission check of one call (Acl::check): the command key as the page invoked it ("session_list",
// "plugin:opener|open_url"), the calling window's label and whether the page is the application's own
// content. A refused call never reaches a handler; its text is "Command <key> not allowed by ACL".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::platform::desktop {

struct WindowConfig {
  std::string label;
  std::string url;  // the page, relative to the app: root
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool resizable = true;
  // Private mode: the view keeps no cookies, page storage or cache from one run to the next.
  bool incognito = false;
  bool zoom_hotkeys_enabled = true;
  bool drag_drop_enabled = true;
};

// Allow and deny lists of JSON-ish patterns handed to a command by its grant. Only the opener uses one:
// URLs as patterns ("https://*") or exact texts.
struct CommandScope {
  std::vector<std::string> allow_urls;
  std::vector<std::string> deny_urls;
  // True when `url` matches an allow pattern and no deny pattern. Patterns end in at most one '*',
  // which stands for any tail; a pattern without '*' must equal the URL.
  bool admits_url(std::string_view url) const;
};

struct Permission {
  std::string identifier;  // "allow-session-list"
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
};

struct Grant {
  bool local = true;                         // holds for the application's own pages only
  std::vector<std::string> window_patterns;  // glob patterns over the calling window's label
  std::optional<std::uint32_t> scope;        // index into Acl::scopes
};

class Acl {
 public:
  struct Admitted {
    const CommandScope* scope = nullptr;  // the grant's scope, if it has one
  };

  void grant(std::string command_key, Grant grant);
  void deny(std::string command_key);
  std::uint32_t add_scope(CommandScope scope);

  // Admits a call when the key is not denied and a grant's context and window pattern match; otherwise
  // returns the refusal text.
  std::optional<Admitted> check(std::string_view command_key, std::string_view window_label, bool local) const;
  static std::string refusal(std::string_view command_key);

  bool granted(std::string_view command_key) const { return grants_.contains(std::string(command_key)); }
  std::size_t grant_count() const { return grants_.size(); }

 private:
  std::unordered_map<std::string, Grant> grants_;
  std::vector<std::string> denied_;
  std::vector<CommandScope> scopes_;
};

// Glob match over a window label: '*' any run, '?' one byte, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

// "allow-" or "deny-" followed by the command name with each '_' written as '-'.
std::string permission_identifier(bool allow, std::string_view command);

struct PackageInfo {
  std::string name;
  std::string version;  // "1.2.3"
  std::string authors;
  std::string crate_name;
};

struct ApplicationContext {
  std::string product_name;
  std::string identifier;
  PackageInfo package;
  WindowConfig window;
  std::string production_csp;
  std::string development_csp;
  std::string dev_url;
  std::string support_mailto;
  // The application's own permission manifest (an allow and a deny per desktop command).
  std::vector<Permission> permissions;
  Acl acl;
};

// The 145 desktop command names, sorted.
const std::vector<std::string_view>& desktop_commands();

// The page policies, byte for byte.
inline constexpr std::string_view kProductionCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'; "
    "frame-src mockup: http://mockup.localhost; form-action 'none'";
inline constexpr std::string_view kDevelopmentCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'; "
    "frame-src mockup: http://mockup.localhost; form-action 'none'";

// Builds the context of this build: window "main", the policies, every desktop command granted to
// "main", and the plugin operations the page may call. Pure; cannot fail.
ApplicationContext build_app_context();

// Start-up's way to build it: on a thread with an 8 MiB stack, joined at once. A thread that cannot be
// created ends the process with "unable to create thread with 8MiB stack" (abort); a failure while
// building writes one line to standard error and exits with status 101.
ApplicationContext create_app_context_on_large_stack();

// The updater's target text: the build's operating system and processor architecture.
inline constexpr std::string_view kUpdaterTarget = "linux-x86_64";

}  // namespace corvane::platform::desktop

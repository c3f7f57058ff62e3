// The application context of this build. The values are fixed here so that every run of one build has
// the same window, policy and permissions.
#include "platform/desktop/app_context.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace corvane::platform::desktop {

namespace {

constexpr std::string_view kCommands[] = {
    "account_delete",
    "account_status",
    "agent_delete",
    "agent_list",
    "agent_upsert",
    "analytics_get",
    "answer_user_question",
    "auth_confirm_email",
    "auth_resend_code",
    "auth_reset_confirm",
    "auth_reset_request",
    "auth_sign_in",
    "auth_sign_out",
    "auth_sign_up",
    "boot_failure",
    "boot_notices",
    "budget_get",
    "budget_save",
    "budget_spend_get",
    "conversation_archive",
    "conversation_delete",
    "conversation_list",
    "conversation_new",
    "conversation_open",
    "conversation_rename",
    "conversation_unarchive",
    "design_acknowledge_risk",
    "design_attach_note",
    "design_changes_since_sign_off",
    "design_continue_to_review",
    "design_edit_node",
    "design_edit_note",
    "design_get",
    "design_ratify_node",
    "design_remove_node",
    "design_remove_note",
    "design_sign_off",
    "design_sign_off_stage",
    "escalation_inbox_list",
    "focus_set",
    "global_pause",
    "global_resume",
    "live_subscribe",
    "live_unsubscribe",
    "mcp_oauth_authorize",
    "mcp_oauth_clear",
    "mcp_secret_delete",
    "mcp_secret_set",
    "mcp_secret_status",
    "mcp_server_delete",
    "mcp_server_upsert",
    "mcp_status",
    "memory_create_cmd",
    "memory_forget",
    "memory_inspect",
    "memory_list",
    "memory_restore",
    "memory_scopes",
    "memory_search",
    "memory_update_cmd",
    "mockup_bundle",
    "mockup_present",
    "model_setup_delete",
    "model_setup_upsert",
    "notification_dismiss",
    "notification_list",
    "observer_set_enabled",
    "open_questions_list",
    "pause_state",
    "permission_mode_set",
    "permission_override_count",
    "permission_rule_delete",
    "permission_rule_upsert",
    "plan_connect_browser",
    "plan_connect_cancel",
    "plan_connect_device_start",
    "plan_disconnect",
    "plan_status",
    "presence_get",
    "presence_set",
    "project_archive",
    "project_create",
    "project_delete",
    "project_dir_probe",
    "project_file_list",
    "project_list",
    "project_open",
    "project_pause",
    "project_restore",
    "project_resume",
    "project_resume_all_parked",
    "provider_fallback_set",
    "relay_device_revoke",
    "relay_pair_cancel",
    "relay_pair_start",
    "relay_status",
    "rewind_apply",
    "rewind_history",
    "rewind_preview",
    "root_session_id",
    "session_archive",
    "session_card",
    "session_compaction_request",
    "session_despawn",
    "session_list",
    "session_model_binding_set",
    "session_model_state",
    "session_pause",
    "session_permission_mode_get",
    "session_permission_mode_set",
    "session_rename",
    "session_resume",
    "session_role_binding_set",
    "session_spend_get",
    "session_stop",
    "session_subagents",
    "session_submit",
    "session_transcript",
    "session_transcript_earlier",
    "session_unarchive",
    "session_unpause",
    "settings_get",
    "settings_list_endpoints",
    "settings_list_models",
    "settings_list_plan_models",
    "settings_presets",
    "settings_save",
    "settings_secret_connect",
    "settings_secret_connect_cancel",
    "settings_secret_delete",
    "settings_secret_probe",
    "settings_secret_set",
    "settings_secret_status",
    "settings_validate_binding",
    "skill_delete",
    "skill_list",
    "skill_upsert",
    "submit_ruling",
    "updater_check",
    "updater_install",
    "view_state_get",
    "view_state_panel_size",
    "workflow_list",
    "workflow_pause",
    "workflow_resume",
};

}  // namespace

bool CommandScope::admits_url(std::string_view url) const {
  auto matches = [url](const std::string& pattern) {
    if (!pattern.empty() && pattern.back() == '*') {
      return url.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
    }
    return url == pattern;
  };
  if (std::any_of(deny_urls.begin(), deny_urls.end(), matches)) return false;
  return std::any_of(allow_urls.begin(), allow_urls.end(), matches);
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point: linear enough for labels, no recursion on hostile input.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string permission_identifier(bool allow, std::string_view command) {
  std::string id = allow ? "allow-" : "deny-";
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

void Acl::grant(std::string command_key, Grant grant) { grants_.insert_or_assign(std::move(command_key), std::move(grant)); }

void Acl::deny(std::string command_key) { denied_.push_back(std::move(command_key)); }

std::uint32_t Acl::add_scope(CommandScope scope) {
  scopes_.push_back(std::move(scope));
  return static_cast<std::uint32_t>(scopes_.size() - 1);
}

std::optional<Acl::Admitted> Acl::check(std::string_view command_key, std::string_view window_label,
                                        bool local) const {
  if (std::find(denied_.begin(), denied_.end(), command_key) != denied_.end()) return std::nullopt;
  auto it = grants_.find(std::string(command_key));
  if (it == grants_.end()) return std::nullopt;
  const Grant& g = it->second;
  // Remote content gets nothing: every grant of this application is for its own pages.
  if (g.local != local) return std::nullopt;
  bool window_ok = std::any_of(g.window_patterns.begin(), g.window_patterns.end(),
                               [&](const std::string& p) { return glob_match(p, window_label); });
  if (!window_ok) return std::nullopt;
  Admitted admitted;
  if (g.scope && *g.scope < scopes_.size()) admitted.scope = &scopes_[*g.scope];
  return admitted;
}

std::string Acl::refusal(std::string_view command_key) {
  return "Command " + std::string(command_key) + " not allowed by ACL";
}

const std::vector<std::string_view>& desktop_commands() {
  static const std::vector<std::string_view> all(std::begin(kCommands), std::end(kCommands));
  return all;
}

ApplicationContext build_app_context() {
  ApplicationContext c;
  c.product_name = "Brisklode";
  c.identifier = "com.kelvanor.brisklode";
  c.package = {"Brisklode", "1.2.3", "Kelvanor <support@kelvanor.com>", "corvane-app"};
  c.window = WindowConfig{
      .label = "main",
      .url = "index.html",
      .title = "Brisklode",
      .width = 1280,
      .height = 800,
      .min_width = 960,
      .min_height = 600,
      .center = false,
      .resizable = true,
      .incognito = true,
      .zoom_hotkeys_enabled = true,
      .drag_drop_enabled = true,
  };
  c.production_csp = std::string(kProductionCsp);
  c.development_csp = std::string(kDevelopmentCsp);
  c.dev_url = "http://localhost:5173/";
  c.support_mailto = "mailto:support@kelvanor.com";

  const Grant main_only{.local = true, .window_patterns = {"main"}, .scope = std::nullopt};
  for (std::string_view cmd : desktop_commands()) {
    c.permissions.push_back({permission_identifier(true, cmd), {std::string(cmd)}, {}});
    c.permissions.push_back({permission_identifier(false, cmd), {}, {std::string(cmd)}});
    c.acl.grant(std::string(cmd), main_only);
  }
  // The shell's own default set: application information and events. The dialog, opener, process and
  // updater plugins grant only the operations the page needs; notifications come from the native side.
  for (std::string_view key : {"plugin:app|version", "plugin:app|name", "plugin:app|identifier",
                               "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                               "plugin:event|emit_to", "plugin:dialog|open", "plugin:dialog|message",
                               "plugin:process|restart", "plugin:updater|check", "plugin:updater|download",
                               "plugin:updater|install", "plugin:updater|download_and_install"}) {
    c.acl.grant(std::string(key), main_only);
  }
  std::uint32_t opener_scope = c.acl.add_scope(CommandScope{
      .allow_urls = {"https://*", "http://*", c.support_mailto},
      .deny_urls = {},
  });
  Grant opener = main_only;
  opener.scope = opener_scope;
  c.acl.grant("plugin:opener|open_url", opener);
  return c;
}

ApplicationContext create_app_context_on_large_stack() {
  struct Job {
    std::optional<ApplicationContext> context;
    std::string failure;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          j->context.emplace(build_app_context());
        } catch (const std::exception& e) {
          j->failure = e.what();
        } catch (...) {
          j->failure = "unknown error";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "creating the generated application context failed: %s\n", job.failure.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace corvane::platform::desktop

#include "core/session.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/escalation.h"
#include "core/frame_sources.h"
#include "core/model_port.h"
#include "core/path.h"
#include "core/session_observer.h"
#include "core/tool_output.h"
#include "core/tool_set.h"
#include "events/offload_staging.h"

namespace corvane::core {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

Session Session::make(SessionServices services, SessionOptions options) {
  Session s;
  s.own_actor = std::move(options.own_actor);
  s.agent_handle = std::move(options.agent_handle);
  s.role_prompt = std::move(options.role_prompt);
  s.tool_names = std::move(options.tool_names);
  s.request_settings = options.request_settings;
  s.liveness_window = options.liveness_window;
  s.compaction_threshold = options.compaction_threshold;
  s.fixed_context_window = options.fixed_context_window;
  s.freeze_on_backstop = options.freeze_on_backstop;
  s.workspace_root = std::move(options.workspace_root);
  s.second_root = std::move(options.second_root);
  s.configured_binding = std::move(options.configured_binding);
  s.model_port = std::move(services.model_port);
  s.tool_set = std::move(services.tool_set);
  s.hooks = std::move(services.hooks);
  s.log_writer.emplace(std::move(services.log_writer));
  s.scope_dir = std::move(services.scope_dir);
  s.reader = std::make_shared<LockedReader>(std::move(services.reader));
  s.clock = std::move(services.clock);
  return s;
}

Session& Session::with_observer(std::shared_ptr<SessionObserver> o) {
  observer = std::move(o);
  return *this;
}
Session& Session::with_supervisor_link(std::shared_ptr<SupervisorLink> l) {
  supervisor_link = std::move(l);
  return *this;
}
Session& Session::with_enricher(std::shared_ptr<Enricher> e) {
  enricher = std::move(e);
  return *this;
}
Session& Session::with_rules_source(std::shared_ptr<RulesBandSource> r) {
  rules_source = std::move(r);
  return *this;
}
Session& Session::with_memory_source(std::shared_ptr<FrameMemorySource> m) {
  memory_source = std::move(m);
  return *this;
}
Session& Session::with_inbox_source(std::shared_ptr<InboxSource> i) {
  inbox_source = std::move(i);
  return *this;
}

std::uint32_t Session::context_window() const {
  if (fixed_context_window != 0) return fixed_context_window;
  return model_port ? model_port->context_window() : 0;
}

bool Session::compaction_due() const {
  const std::uint32_t window = context_window();
  if (window == 0) return false;
  // Written so that NaN is never due: every comparison with NaN is false.
  if (!(compaction_threshold > 0.0)) return false;
  const double fraction = std::min(compaction_threshold, 1.0);
  return static_cast<double>(used_tokens) >= fraction * static_cast<double>(window);
}

std::optional<settings::ModelBinding> Session::active_binding() const {
  if (handoff_binding) return handoff_binding;
  return configured_binding;
}

std::optional<std::string> Session::stale_read_note(const ToolOutput& output) const {
  if (!output.file_write || read_set.empty()) return std::nullopt;
  const auto found = read_set.find(output.file_write->path);
  if (found == read_set.end()) return std::nullopt;
  // A write that found no file before it cannot match what was read: the file went away meanwhile.
  if (output.file_write->prev_hash && *output.file_write->prev_hash == found->second) return std::nullopt;
  return output.file_write->path +
         " was changed by another agent or an external change since you last read it \u2014 re-read if your "
         "edit depends on the rest of it.";
}

void Session::apply_tool_effects(const ToolOutput& output) {
  if (output.file_read) read_set.insert_or_assign(output.file_read->path, output.file_read->fingerprint);
  if (output.file_write) {
    if (output.file_write->next_hash) {
      read_set.insert_or_assign(output.file_write->path, *output.file_write->next_hash);
    } else {
      read_set.erase(output.file_write->path);
    }
  }
  if (output.working_directory) working_directory = *output.working_directory;
  std::visit(Overload{
                 [](const ListEffect::Unchanged&) {},
                 [&](const ListEffect::Clear&) { notes.reset(); },
                 [&](const ListEffect::Replace& r) { notes = r.items; },
             },
             output.notes.v);
  if (output.memory_summary) memory_summary = *output.memory_summary;
  if (output.compaction_handoff) compaction_handoff = *output.compaction_handoff;
}

std::expected<std::uint32_t, FrameError> Session::estimate_frame() {
  std::lock_guard lock(reader->mutex);
  return frame::assemble(reader->reader, role_prompt, rules_source.get(), own_actor, *phases);
}

std::optional<std::int64_t> Session::newest_open_escalation() const {
  if (open_escalations.empty()) return std::nullopt;
  return open_escalations.rbegin()->first;
}

std::optional<std::pair<std::int64_t, std::string>> Session::newer_open_escalation(
    std::optional<std::int64_t> noted) const {
  if (open_escalations.empty()) return std::nullopt;
  const auto& [seq, entry] = *open_escalations.rbegin();
  if (noted && seq <= *noted) return std::nullopt;
  return std::pair{seq, escalation::summary_text(entry.escalation)};
}

void Session::drop_pending_model_change() {
  compaction_requested = false;
  auto change = std::exchange(pending_model_change, std::nullopt);
  if (change && change->reply) {
    (void)change->reply->send(TurnReply{TurnReply::Ended{std::string(kModelChangeStopped)}});
  }
}

std::vector<ToolDefinition> Session::tool_definitions() const {
  if (!tool_set) return {};
  return tool_set->definitions(tool_names);
}

void Session::notify_observer_waiting() {
  if (observer) observer->waiting();
}

void Session::notify_turn_begins() {
  if (observer) observer->turn_begins();
}

void Session::end_turn() {
  if (model_port) model_port->clear_turn_binding();
  if (observer) observer->turn_ended();
}

namespace run {

settings::ModelBinding binding_snapshot(const Session& session, const settings::ModelBinding& fallback) {
  if (session.model_port) {
    if (auto own = session.model_port->session_binding()) return std::move(*own);
  }
  return fallback;
}

std::optional<SessionExit> answer_model_change(std::optional<ReplySender> reply, BindingChangeOutcome outcome,
                                               std::string_view ended_text) {
  std::optional<SessionExit> exit;
  TurnReply answer = std::visit(
      Overload{
          [](BindingChangeOutcome::Activated&) { return TurnReply{TurnReply::Completed{}}; },
          [](BindingChangeOutcome::WindowUnresolved& o) { return TurnReply{TurnReply::Ended{std::move(o.reason)}}; },
          [](BindingChangeOutcome::NotCommitted& o) { return TurnReply{TurnReply::Ended{std::move(o.reason)}}; },
          [](BindingChangeOutcome::Stopped&) { return TurnReply{TurnReply::Ended{std::string(kModelChangeStopped)}}; },
          [&](BindingChangeOutcome::SessionEnded& o) {
            exit = std::move(o.exit);
            return TurnReply{TurnReply::Ended{std::string(ended_text)}};
          },
      },
      outcome.v);
  if (reply) (void)reply->send(std::move(answer));
  return exit;
}

std::string unknown_tool_text(const Session& session, std::string_view name) {
  const auto defs = session.tool_definitions();
  std::string out = "unknown tool: ";
  out += name;
  if (defs.empty()) {
    out += " \u2014 this session exposes no tools";
    return out;
  }
  out += ". Available tools: ";
  for (std::size_t i = 0; i < defs.size(); ++i) {
    if (i > 0) out += ", ";
    out += defs[i].name;
  }
  return out;
}

namespace {

std::optional<std::filesystem::path> resolve_existing(const Session& session, std::string_view input) {
  const std::filesystem::path& base =
      session.working_directory.empty() ? session.workspace_root : session.working_directory;
  const std::optional<std::filesystem::path> root =
      session.workspace_root.empty() ? std::nullopt : std::optional(session.workspace_root);
  auto resolved = path::resolve_in_workspace(base, root, input, /*allow_missing=*/false);
  if (!resolved && resolved.error().kind == path::PathError::Kind::OutsideRoot && session.second_root) {
    resolved = path::resolve_in_workspace(base, session.second_root, input, /*allow_missing=*/false);
  }
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

}  // namespace

std::optional<std::filesystem::path> resolve_call_paths(const Session& session, std::span<const std::string> paths) {
  for (const std::string& p : paths) {
    auto resolved = resolve_existing(session, p);
    if (!resolved) continue;
    if (session.read_set.empty() || !session.read_set.contains(resolved->string())) return resolved;
  }
  return std::nullopt;
}

ToolContext tool_context(const Session& session) {
  ToolContext ctx;
  ctx.actor_id = session.own_actor;
  ctx.agent_handle = session.agent_handle;
  ctx.working_directory = session.working_directory.empty() ? session.workspace_root : session.working_directory;
  if (!session.workspace_root.empty()) ctx.workspace_root = session.workspace_root;
  ctx.project_worktree = session.second_root;
  if (!session.scope_dir.empty()) ctx.offload_staging = events::offload::staging_dir(session.scope_dir);
  ctx.context_tokens_used = session.used_tokens;
  ctx.context_window = session.context_window();
  ctx.web_search = session.web_search;
  return ctx;
}

}  // namespace run

}  // namespace corvane::core

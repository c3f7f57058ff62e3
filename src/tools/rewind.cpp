#include "tools/rewind.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "core/path.h"
#include "tools/catalogue.h"

namespace corvane::tools {

namespace rewind {

namespace {

std::string_view plural(std::size_t n, std::string_view one, std::string_view many) { return n == 1 ? one : many; }

std::string_view kind_name(snapshot::ChangeStatus status) {
  switch (status) {
    case snapshot::ChangeStatus::Modified: return "Modified";
    case snapshot::ChangeStatus::Added: return "Created";
    case snapshot::ChangeStatus::Deleted: return "Deleted";
  }
  return "Modified";
}

std::string time_text(std::int64_t at_micros) {
  std::int64_t secs = at_micros / 1000000;
  if (at_micros % 1000000 < 0) --secs;  // floor, for times before the epoch
  return time_fmt::rfc3339_from_secs(secs);
}

std::string scope_note(const snapshot::RewindScope& scope) {
  if (!scope) return {};
  return fmt::format(" (scoped to {} path{})", scope->size(), plural(scope->size(), "", "s"));
}

}  // namespace

nlohmann::json input_schema() {
  using nlohmann::json;
  return json{
      {"type", "object"},
      {"properties",
       {{"action",
         {{"type", "string"},
          {"enum", {"list", "preview", "apply"}},
          {"description", "list the snapshot timeline, preview a restore (dry run), or apply one."}}},
        {"to",
         {{"type", "string"},
          {"description",
           "The snapshot id to restore/preview to, taken from a `list`. Required for `preview` and `apply`; "
           "ignored by `list`."}}},
        {"paths",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description",
           "Optional repo-relative paths to scope the preview/apply to. Omit (or pass an empty list) to act on the "
           "whole worktree."}}},
        {"confirm",
         {{"type", "string"},
          {"description",
           "The confirmation token returned by a prior `apply` of this exact restore. Omit it on the first `apply` "
           "to see the diff and receive the token; pass it back to actually perform the restore. Only used by "
           "`apply`."}}}}},
      {"required", {"action"}}};
}

std::string render_timeline(std::span<const snapshot::TimelineEntry> rows) {
  if (rows.empty()) return "No snapshots yet \u2014 nothing to rewind to.";
  std::string out = fmt::format("Worktree timeline ({} entr{}), newest-relevant first:\n", rows.size(),
                                plural(rows.size(), "y", "ies"));
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (const auto* s = it->snapshot()) {
      out += fmt::format("  snapshot {}  {}  by {}  ({} file{}", s->tree, time_text(s->at_micros), s->actor,
                         s->paths.size(), plural(s->paths.size(), "", "s"));
      if (!s->deleted.empty()) out += fmt::format(", {} deleted", s->deleted.size());
      out += ")\n";
    } else if (const auto* r = it->restore()) {
      out += fmt::format("  restore  to {}  {}  by {}  (", r->from, time_text(r->at_micros), r->actor);
      if (r->scope_paths.empty()) {
        out += "whole worktree";
      } else {
        out += fmt::format("{} path{}", r->scope_paths.size(), plural(r->scope_paths.size(), "", "s"));
      }
      out += ")\n";
    }
  }
  return out;
}

std::string render_changes(std::string_view target, const snapshot::RewindScope& scope,
                           std::span<const snapshot::ChangedPath> changes, Wording wording) {
  const bool preview = wording == Wording::Preview;
  if (changes.empty()) {
    return preview ? fmt::format("Restoring to {}{} would change nothing \u2014 the worktree already matches.", target,
                                 scope_note(scope))
                   : fmt::format("Restored to {}: nothing changed \u2014 the worktree already matched.", target);
  }
  const std::size_t n = changes.size();
  std::string out = preview ? fmt::format("Restoring to {}{} would change {} file{}:", target, scope_note(scope), n,
                                          plural(n, "", "s"))
                            : fmt::format("Restored to {}. {} file{} changed:", target, n, plural(n, "", "s"));
  for (const auto& c : changes) {
    switch (c.status) {
      case snapshot::ChangeStatus::Modified:
        out += fmt::format("\n  modified  {}  (+{} -{})", c.path, c.added_lines, c.deleted_lines);
        break;
      case snapshot::ChangeStatus::Added:
        out += fmt::format("\n  created   {}  ({})", c.path, preview ? "will be deleted" : "deleted");
        break;
      case snapshot::ChangeStatus::Deleted:
        out += fmt::format("\n  deleted   {}  ({})", c.path, preview ? "will be re-created" : "re-created");
        break;
    }
  }
  return out;
}

std::string confirm_token(std::string_view target, const snapshot::RewindScope& scope,
                          std::span<const snapshot::ChangedPath> changes) {
  std::string text(target);
  text += '\n';
  if (!scope) {
    text += "whole\n";
  } else {
    for (const auto& p : *scope) {
      text += p;
      text += '\n';
    }
  }
  for (const auto& c : changes) {
    text += fmt::format("{}|{}|{}|{}\n", c.path, kind_name(c.status), c.added_lines, c.deleted_lines);
  }
  const hash::Digest32 digest = hash::blake3(text);
  return hash::to_hex(digest.data(), 6);
}

std::string describe_error(const snapshot::SnapshotError& error) {
  using Kind = snapshot::SnapshotError::Kind;
  switch (error.kind) {
    case Kind::PathClaimed:
      return fmt::format(
          "Cannot rewind `{}`: it is currently being edited by `{}`. Wait for them to finish (the file frees when "
          "their claim releases), or narrow the scope to exclude it.",
          error.path, error.agent);
    case Kind::NoSuchSnapshot:
      return fmt::format(
          "Snapshot `{}` is no longer available \u2014 it may have aged out of the retention window. Use `list` to "
          "see the snapshots that remain.",
          error.text);
    default: return error.message();
  }
}

}  // namespace rewind

namespace {

constexpr std::string_view kTool = "Rewind";

core::ToolError invalid(std::string detail) {
  return core::ToolError(core::ToolError::InvalidArguments{std::string(kTool), std::move(detail)});
}

// The trimmed target id, or the refusal text.
std::expected<std::string, std::string> require_to(const nlohmann::json& args) {
  if (auto it = args.find("to"); it != args.end() && it->is_string()) {
    std::string_view to = utf8::trim_white_space(it->get_ref<const std::string&>());
    if (!to.empty()) return std::string(to);
  }
  return std::unexpected(std::string(
      "`to` is required for this action \u2014 pass a snapshot id from `list` (the state to restore to)."));
}

// The scope: none for the whole worktree, else each entry resolved as a write path of the session and
// written relative to the canonical project root.
std::expected<snapshot::RewindScope, std::string> read_paths(const nlohmann::json& args, const core::ToolContext& ctx,
                                                             const std::filesystem::path& root) {
  auto it = args.find("paths");
  if (it == args.end() || it->is_null()) return snapshot::RewindScope{};
  if (!it->is_array()) return std::unexpected(std::string("`paths` must be an array of repo-relative path strings."));
  if (it->empty()) return snapshot::RewindScope{};
  std::vector<std::string> scope;
  for (const auto& entry : *it) {
    if (!entry.is_string()) return std::unexpected(std::string("every entry in `paths` must be a string."));
    const std::string& given = entry.get_ref<const std::string&>();
    // A deleted file is a fair target: a restore re-creates it.
    auto resolved = core::path::resolve_in_workspace(ctx.working_directory, ctx.workspace_root, given, true);
    if (!resolved) return std::unexpected(fmt::format("`{}`: {}", given, resolved.error().message()));
    auto relative = core::path::relative_slash_path(*resolved, root);
    if (!relative) return std::unexpected(fmt::format("`{}` resolves outside the project worktree.", given));
    scope.push_back(std::move(*relative));
  }
  return snapshot::RewindScope{std::move(scope)};
}

std::string first_step_text(std::string_view target, const snapshot::RewindScope& scope,
                            std::span<const snapshot::ChangedPath> changes, std::string_view token) {
  return fmt::format(
      "{}\n\nApplying will discard the changes above. Review them, then to perform the restore call Rewind again "
      "with the same `action`, `to`, and `paths`, plus `confirm`: \"{}\".",
      rewind::render_changes(target, scope, changes, rewind::Wording::Preview), token);
}

}  // namespace

Rewind::Rewind(std::shared_ptr<snapshot::Rewinder> rewinder)
    : rewinder_(std::move(rewinder)), schema_(rewind::input_schema()) {}

std::string_view Rewind::description() const { return catalogue::description("Rewind"); }

core::GateSubject Rewind::gate_subject(const nlohmann::json& args) const {
  if (args.is_object()) {
    if (auto it = args.find("action"); it != args.end() && it->is_string() && it->get_ref<const std::string&>() == "apply")
      return {core::GateSubject::RewindApply{}};
  }
  return {core::GateSubject::Nothing{}};
}

asio::awaitable<core::ToolResult> Rewind::call(nlohmann::json args, const core::ToolContext& ctx,
                                               async::CancellationToken cancel) const {
  using core::ToolOutput;
  if (cancel.is_cancelled()) co_return std::unexpected(core::ToolError(core::ToolError::Cancelled{"Rewind", {}}));
  std::string action;
  if (args.is_object()) {
    if (auto it = args.find("action"); it != args.end() && it->is_string()) action = it->get<std::string>();
    else co_return std::unexpected(invalid("missing required string `action` (one of list, preview, apply)"));
  } else {
    co_return std::unexpected(invalid("missing required string `action` (one of list, preview, apply)"));
  }
  if (!ctx.project_worktree) {
    co_return ToolOutput::failed(
        "Rewind is only available inside a project \u2014 this session has no project worktree to undo.");
  }
  const std::filesystem::path worktree = *ctx.project_worktree;
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(worktree, ec);
  if (ec) co_return ToolOutput::failed("cannot resolve the project root: " + ec.message());
  // Keeps the rewinder alive across the awaits whatever happens to the tool set meanwhile.
  const std::shared_ptr<snapshot::Rewinder> rewinder = rewinder_;

  if (action == "list") {
    auto listed = rewinder->list(worktree);
    auto rows = co_await std::move(listed);
    if (!rows) co_return ToolOutput::failed(rewind::describe_error(rows.error()));
    co_return ToolOutput::inline_text(rewind::render_timeline(*rows));
  }
  if (action != "preview" && action != "apply") {
    co_return std::unexpected(invalid(fmt::format("unknown action `{}` (expected list, preview, or apply)", action)));
  }

  auto to = require_to(args);
  if (!to) co_return ToolOutput::failed(std::move(to.error()));
  auto scope = read_paths(args, ctx, root);
  if (!scope) co_return ToolOutput::failed(std::move(scope.error()));
  const std::string& target = *to;

  auto diffing = rewinder->diff(worktree, target, *scope);
  auto diff = co_await std::move(diffing);
  if (!diff) co_return ToolOutput::failed(rewind::describe_error(diff.error()));

  if (action == "preview") {
    co_return ToolOutput::inline_text(rewind::render_changes(target, *scope, *diff, rewind::Wording::Preview));
  }
  if (diff->empty()) {
    co_return ToolOutput::inline_text(rewind::render_changes(target, *scope, *diff, rewind::Wording::Applied));
  }
  const std::string token = rewind::confirm_token(target, *scope, *diff);
  auto confirm = args.find("confirm");
  if (confirm == args.end() || !confirm->is_string()) {
    co_return ToolOutput::inline_text(first_step_text(target, *scope, *diff, token));
  }
  if (confirm->get_ref<const std::string&>() != token) {
    co_return ToolOutput::inline_text(
        "The worktree changed since you previewed this restore, so your confirmation no longer matches. Here is the "
        "current diff.\n\n" +
        first_step_text(target, *scope, *diff, token));
  }
  auto restoring = rewinder->restore(worktree, target, *scope, ctx.agent_handle);
  auto restored = co_await std::move(restoring);
  if (!restored) co_return ToolOutput::failed(rewind::describe_error(restored.error()));
  co_return ToolOutput::inline_text(rewind::render_changes(target, *scope, *restored, rewind::Wording::Applied));
}

}  // namespace corvane::tools

#include "tools/edit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/utf8.h"
#include "tools/catalogue.h"
#include "tools/edit_matcher.h"
#include "tools/file_replace.h"
#include "tools/text.h"
#include "tools/tool_args.h"

namespace corvane::tools {

namespace edit {

namespace {

using nlohmann::json;
using core::path::PathError;

core::ToolResult failed(std::string message) { return core::ToolOutput::failed(std::move(message)); }

core::ToolError cancelled() { return core::ToolError(core::ToolError::Cancelled{"Edit", std::nullopt}); }

std::string reason_of(const PathError& e) {
  return e.kind == PathError::Kind::Unresolvable ? e.reason : e.message();
}

bool is_swap(const PathError& e) {
  return e.kind == PathError::Kind::Unresolvable && e.reason == core::path::kLinkSwappedReason;
}

std::string not_found(std::string_view path_text) {
  return fmt::format("file not found: {} \u2014 Edit requires an existing file; use Write to create one.", path_text);
}

// Lines without their LF or CR LF; a final LF opens no further line; the empty text has none.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  return out;
}

}  // namespace

json input_schema() {
  return json{
      {"type", "object"},
      {"properties",
       {{"file_path",
         {{"type", "string"},
          {"description",
           "Path to the file, absolute or relative to the session working directory. Must already exist and lie "
           "within the workspace."}}},
        {"new_string",
         {{"type", "string"},
          {"description",
           "The replacement text. May be empty to delete the matched text. Must differ from old_string."}}},
        {"old_string",
         {{"type", "string"},
          {"description",
           "The text to replace. Edit tries an exact match first, then a line-based fallback that ignores trailing "
           "whitespace and normalizes typographic quotes, dashes, and spaces. Leading whitespace must match. The "
           "selected match tier must be unique unless replace_all is set."}}},
        {"replace_all",
         {{"type", "boolean"},
          {"description",
           "Replace every occurrence of old_string instead of requiring a single unique match. Defaults to "
           "false."}}}}},
      {"required", {"file_path", "old_string", "new_string"}}};
}

core::GateSubject gate_subject(const json& args) {
  if (args.is_object()) {
    auto it = args.find("file_path");
    if (it != args.end() && it->is_string()) return {core::GateSubject::WritePaths{{it->get<std::string>()}}};
  }
  return {core::GateSubject::Described{"edit with no file_path", std::nullopt}};
}

std::uint64_t first_changed_line(std::string_view old_text, std::string_view new_text) {
  const auto a = text_lines(old_text);
  const auto b = text_lines(new_text);
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i)
    if (a[i] != b[i]) return i + 1;
  return common + 1;
}

std::string snippet_around(std::string_view text, std::uint64_t n) {
  const auto lines = text_lines(text);
  const std::uint64_t from = n > 3 ? n - 3 : 1;
  std::string out;
  for (std::uint64_t number = from; number <= n + 3 && number <= lines.size(); ++number) {
    if (!out.empty()) out += '\n';
    out += text::numbered_line(number, lines[number - 1], 200, " \u2026");
  }
  return out;
}

core::ToolResult execute(const json& args, const core::ToolContext& ctx, const async::CancellationToken& cancel) {
  auto file_path = tool_args::require_str(args, "file_path", "Edit");
  if (!file_path) return std::unexpected(std::move(file_path.error()));
  auto old_string = tool_args::require_str(args, "old_string", "Edit");
  if (!old_string) return std::unexpected(std::move(old_string.error()));
  auto new_string = tool_args::require_str(args, "new_string", "Edit");
  if (!new_string) return std::unexpected(std::move(new_string.error()));
  const auto flag = args.find("replace_all");
  const bool replace_all = flag != args.end() && flag->is_boolean() && flag->get<bool>();
  const std::string_view path_text = *file_path;

  auto resolved = core::path::resolve_with_root(ctx.working_directory, ctx.workspace_root, path_text, false);
  if (!resolved) {
    switch (resolved.error().kind) {
      case PathError::Kind::Empty:
        return std::unexpected(core::ToolError(core::ToolError::InvalidArguments{"Edit", "`file_path` is empty"}));
      case PathError::Kind::NotFound: return failed(not_found(path_text));
      default: return failed(resolved.error().message());
    }
  }
  const std::filesystem::path& target = resolved->path;
  const std::string name = target.filename().native();
  auto root = core::path::RootDir::open(resolved->root.value_or("/"));
  if (!root) return failed(fmt::format("cannot stat {}: {}", path_text, reason_of(root.error())));

  // Read and rewrite through one pinned directory: a link swapped in above the file meanwhile cannot
  // send the rewrite elsewhere.
  auto dir = core::path::open_resolved(*root, target.parent_path(), O_PATH | O_DIRECTORY);
  std::expected<Fd, PathError> file = dir ? core::path::open_child(dir->get(), target.native(), name, O_RDONLY)
                                          : std::expected<Fd, PathError>(std::unexpected(dir.error()));
  if (!file) {
    if (is_swap(file.error())) return failed(fmt::format("cannot write {}: {}", path_text, file.error().reason));
    if (file.error().kind == PathError::Kind::NotFound) return failed(not_found(path_text));
    return failed(fmt::format("cannot stat {}: {}", path_text, reason_of(file.error())));
  }
  struct stat st{};
  if (::fstat(file->get(), &st) != 0)
    return failed(fmt::format("cannot stat {}: {}", path_text, std::system_category().message(errno)));
  if (S_ISDIR(st.st_mode)) return failed(fmt::format("{} is a directory, not a file", path_text));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxFileBytes) return failed(fmt::format("file too large to edit ({} bytes, max {})", size, kMaxFileBytes));

  if (cancel.is_cancelled()) return std::unexpected(cancelled());
  auto bytes = file_replace::read_all(file->get());
  if (!bytes) return failed(fmt::format("cannot read {}: {}", path_text, bytes.error()));
  file->reset();
  const std::string& old_text = *bytes;
  const hash::Digest32 prev_hash = hash::blake3(old_text);
  if (!utf8::is_valid(old_text))
    return failed(fmt::format("{} is not valid UTF-8 text and cannot be edited", path_text));

  auto outcome = matcher::apply_edit(old_text, *old_string, *new_string, replace_all);
  if (!outcome) return failed(outcome.error().message());
  if (cancel.is_cancelled()) return std::unexpected(cancelled());
  const hash::Digest32 next_hash = hash::blake3(outcome->content);
  if (auto done = file_replace::replace(dir->get(), name, outcome->content, st.st_mode); !done)
    return failed(fmt::format("cannot write {}: {}", path_text, done.error()));

  const std::uint64_t changed = first_changed_line(old_text, outcome->content);
  std::string text = fmt::format("Updated {} \u2014 {} replacement{} (around line {}):\n{}",
                                 file_replace::display_path(target, ctx.working_directory), outcome->replacements,
                                 outcome->replacements == 1 ? "" : "s", changed,
                                 snippet_around(outcome->content, changed));
  if (outcome->tier == matcher::MatchTier::TrailingWhitespace)
    text +=
        "\n\nNote: old_string did not match exactly \u2014 it was located by ignoring trailing whitespace. Verify the "
        "edit landed where you intended.";
  if (outcome->tier == matcher::MatchTier::Typography)
    text +=
        "\n\nNote: old_string did not match exactly \u2014 it was located after normalizing typographic characters "
        "(smart quotes, dashes, exotic spaces) to ASCII. Verify the edit landed where you intended.";
  auto out = core::ToolOutput::inline_text(std::move(text));
  out.file_write =
      core::FileWrite{utf8::lossy(target.native()), prev_hash, next_hash, events::FileChangeKind::Modified};
  return out;
}

}  // namespace edit

EditTool::EditTool() : schema_(edit::input_schema()) {}

std::string_view EditTool::description() const { return catalogue::description("Edit"); }

asio::awaitable<core::ToolResult> EditTool::call(nlohmann::json args, const core::ToolContext& ctx,
                                                 async::CancellationToken cancel) const {
  return file_replace::run_write_step(&edit::execute, std::move(args), ctx, std::move(cancel));
}

}  // namespace corvane::tools

#include "tools/write.h"

#include <fcntl.h>
#include <sys/stat.h>


#include <fmt/format.h>

#include "base/hash.h"
#include "base/utf8.h"
#include "tools/catalogue.h"
#include "tools/file_replace.h"
#include "tools/tool_args.h"

namespace corvane::tools {

namespace write {

namespace {

using nlohmann::json;
using core::path::PathError;

core::ToolResult failed(std::string message) { return core::ToolOutput::failed(std::move(message)); }

std::string reason_of(const PathError& e) {
  return e.kind == PathError::Kind::Unresolvable ? e.reason : e.message();
}

bool is_swap(const PathError& e) {
  return e.kind == PathError::Kind::Unresolvable && e.reason == core::path::kLinkSwappedReason;
}

core::ToolError invalid(std::string message) {
  return core::ToolError(core::ToolError::InvalidArguments{"Write", std::move(message)});
}

}  // namespace

json input_schema() {
  return json{
      {"type", "object"},
      {"properties",
       {{"content",
         {{"type", "string"},
          {"description",
           "The complete file content to write. Replaces any existing content in full. UTF-8 encoded content must not "
           "exceed 10 MiB (10,485,760 bytes)."}}},
        {"file_path",
         {{"type", "string"},
          {"description",
           "Path to the file, absolute or relative to the session working directory. Must lie within the "
           "workspace."}}}}},
      {"required", {"file_path", "content"}}};
}

core::GateSubject gate_subject(const json& args) {
  if (args.is_object()) {
    auto it = args.find("file_path");
    if (it != args.end() && it->is_string())
      return {core::GateSubject::WritePaths{{it->get<std::string>()}}};
  }
  return {core::GateSubject::Described{"write with no file_path", std::nullopt}};
}

core::ToolResult execute(const json& args, const core::ToolContext& ctx, const async::CancellationToken& cancel) {
  auto file_path = tool_args::require_str(args, "file_path", "Write");
  if (!file_path) return std::unexpected(std::move(file_path.error()));
  auto content = tool_args::require_str(args, "content", "Write");
  if (!content) return std::unexpected(std::move(content.error()));
  if (content->size() > kMaxContentBytes)
    return failed(fmt::format("content is {} bytes; the maximum is {}", content->size(), kMaxContentBytes));
  auto resolved = core::path::resolve_with_root(ctx.working_directory, ctx.workspace_root, *file_path, true);
  if (!resolved) {
    if (resolved.error().kind == PathError::Kind::Empty) return std::unexpected(invalid("`file_path` is empty"));
    return failed(resolved.error().message());
  }
  return write_resolved(*resolved, *file_path, *content, ctx, cancel);
}

core::ToolResult write_resolved(const core::path::Resolved& resolved, std::string_view path_text,
                                std::string_view content, const core::ToolContext& ctx,
                                const async::CancellationToken& cancel) {
  const std::filesystem::path& target = resolved.path;
  const std::string name = target.filename().native();
  auto root = core::path::RootDir::open(resolved.root.value_or("/"));
  if (!root) return failed(fmt::format("cannot write {}: {}", path_text, reason_of(root.error())));

  // The existing file, read through its pinned directory.
  std::optional<Fd> dir;
  std::optional<std::string> old_bytes;
  std::optional<mode_t> old_mode;
  auto parent = core::path::open_resolved(*root, target.parent_path(), O_PATH | O_DIRECTORY);
  if (parent) {
    dir = std::move(*parent);
    auto file = core::path::open_child(dir->get(), target.native(), name, O_RDONLY);
    if (file) {
      struct stat st{};
      if (::fstat(file->get(), &st) != 0)
        return failed(fmt::format("cannot stat {}: {}", path_text, std::system_category().message(errno)));
      if (S_ISDIR(st.st_mode)) return failed(fmt::format("{} is a directory, not a file", path_text));
      auto bytes = file_replace::read_all(file->get());
      if (!bytes) return failed(fmt::format("cannot read existing {}: {}", path_text, bytes.error()));
      old_bytes = std::move(*bytes);
      old_mode = st.st_mode;
    } else if (is_swap(file.error())) {
      return failed(fmt::format("cannot write {}: {}", path_text, file.error().reason));
    } else if (file.error().kind != PathError::Kind::NotFound) {
      return failed(fmt::format("cannot stat {}: {}", path_text, reason_of(file.error())));
    }
  } else if (is_swap(parent.error())) {
    return failed(fmt::format("cannot write {}: {}", path_text, parent.error().reason));
  } else if (parent.error().kind != PathError::Kind::NotFound) {
    return failed(fmt::format("cannot stat {}: {}", path_text, reason_of(parent.error())));
  }

  const hash::Digest32 next_hash = hash::blake3(content);
  std::optional<hash::Digest32> prev_hash;
  if (old_bytes) prev_hash = hash::blake3(*old_bytes);
  const bool existed = old_bytes.has_value();
  old_bytes.reset();

  if (cancel.is_cancelled())
    return std::unexpected(core::ToolError(core::ToolError::Cancelled{"Write", std::nullopt}));

  if (!dir) {
    auto made = core::path::open_or_create_dir(*root, target.parent_path());
    if (!made) {
      if (is_swap(made.error())) return failed(fmt::format("cannot write {}: {}", path_text, made.error().reason));
      return failed(fmt::format("cannot create parent directory for {}: {}", path_text, reason_of(made.error())));
    }
    dir = std::move(*made);
  }
  if (auto done = file_replace::replace(dir->get(), name, content, old_mode); !done)
    return failed(fmt::format("cannot write {}: {}", path_text, done.error()));

  const std::size_t lines = file_replace::line_count(content);
  auto out = core::ToolOutput::inline_text(
      fmt::format("{} {} ({} bytes, {} line{}).", existed ? "Wrote" : "Created",
                  file_replace::display_path(target, ctx.working_directory), content.size(), lines,
                  lines == 1 ? "" : "s"));
  out.file_write = core::FileWrite{utf8::lossy(target.native()), prev_hash, next_hash,
                                   existed ? events::FileChangeKind::Modified : events::FileChangeKind::Created};
  return out;
}

}  // namespace write

WriteTool::WriteTool() : schema_(write::input_schema()) {}

std::string_view WriteTool::description() const { return catalogue::description("Write"); }

asio::awaitable<core::ToolResult> WriteTool::call(nlohmann::json args, const core::ToolContext& ctx,
                                                  async::CancellationToken cancel) const {
  return file_replace::run_write_step(&write::execute, std::move(args), ctx, std::move(cancel));
}

}  // namespace corvane::tools

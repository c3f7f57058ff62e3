#pragma once
// The file steps Write and Edit share: reading a file whole through its descriptor, and replacing a
// file's content through a temporary sibling in a pinned directory, so that a failure midway (a full
// disk, a size limit) leaves the old content whole and a link swapped into the path is never followed.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool.h"

namespace corvane::tools::file_replace {

// Everything `fd` yields until its end; the error is the platform's text.
std::expected<std::string, std::string> read_all(int fd);

// Writes `bytes` to a new temporary sibling of `name` in the directory `dir_fd`, flushes it, gives it
// `mode` (the old file's permission bits; none: the default of a new file) and renames it over `name`.
// On failure the temporary file is removed and `name` is as it was; the error is the platform's text.
std::expected<void, std::string> replace(int dir_fd, const std::string& name, std::string_view bytes,
                                         std::optional<mode_t> mode);

// `resolved` relative to the working directory (canonicalised when it can be), whole when outside it.
std::string display_path(const std::filesystem::path& resolved, const std::filesystem::path& working_directory);

// The number of lines of `text`: pieces split at LF, a final LF opening no further line.
std::size_t line_count(std::string_view text);

// A writing tool's call: `execute` runs as one job on the blocking pool; an exception from it fails the
// call as "cannot write <file_path>: background task failed".
using WriteStep = core::ToolResult (*)(const nlohmann::json& args, const core::ToolContext& ctx,
                                       const async::CancellationToken& cancel);
asio::awaitable<core::ToolResult> run_write_step(WriteStep execute, nlohmann::json args, const core::ToolContext& ctx,
                                                 async::CancellationToken cancel);

}  // namespace corvane::tools::file_replace

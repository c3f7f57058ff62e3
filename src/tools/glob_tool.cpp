#include "tools/glob_tool.h"

#include <sys/stat.h>

#include <exception>
#include <set>

#include "base/async/runtime.h"
#include "base/utf8.h"
#include "core/path.h"
#include "tools/catalogue.h"
#include "tools/glob_pattern.h"
#include "tools/read_gate.h"
#include "tools/tool_args.h"
#include "tools/walk.h"

namespace corvane::tools {

namespace glob {

namespace {

struct GlobMatch {
  std::string path;
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
};

// Paths compared component by component: "/" ranks below every other byte.
bool path_less(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Newest first, then by path.
struct NewestFirst {
  bool operator()(const GlobMatch& a, const GlobMatch& b) const {
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    if (a.nanos != b.nanos) return a.nanos > b.nanos;
    return path_less(a.path, b.path);
  }
};

std::string plural(std::uint64_t n, const char* many) { return n == 1 ? "" : many; }

std::string unreadable_note(std::uint64_t n) {
  if (n == 0) return {};
  return "\n\n(" + std::to_string(n) + " path" + plural(n, "s") + " could not be read and " +
         (n == 1 ? "was" : "were") + " skipped.)";
}

std::filesystem::path display_base(const std::filesystem::path& cwd) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(cwd, ec);
  return ec ? cwd : canonical;
}

}  // namespace

nlohmann::json input_schema() {
  return {{"type", "object"},
          {"properties",
           {{"pattern",
             {{"type", "string"},
              {"description",
               "Glob pattern to match paths against, e.g. `**/*.rs`. At most the 100 most-recently-modified matches "
               "are returned."}}},
            {"path",
             {{"type", "string"},
              {"description",
               "Directory to search, relative to the session working directory (the default). An absolute path may "
               "point anywhere readable, including outside the project — listings are not workspace-confined."}}},
            {"include",
             {{"type", "string"},
              {"enum", {"file", "all"}},
              {"description",
               "What may match: `file` (default) returns only files; `all` also returns directories, which is how "
               "you probe whether a directory exists."}}}}},
          {"required", {"pattern"}}};
}

std::string filtered_walk_note(bool include_all) {
  std::string clauses;
  if (!include_all) clauses = "only files could match (`include: \"all\"` also matches directories); ";
  clauses +=
      "hidden files and directories were never visited (Grep does read them); paths excluded by .gitignore/.ignore "
      "were never visited";
  return "\n\nThis walk was filtered, so it does not establish that nothing is there: " + clauses + ".";
}

core::ToolResult walk(const GlobJob& job) {
  auto alternatives = glob_pattern::expand(job.pattern, glob_pattern::Backslash::Literal);
  if (!alternatives) {
    return core::ToolOutput::failed("invalid glob pattern `" + job.pattern + "`: " + alternatives.error());
  }
  walk::Options opts;
  opts.skip_hidden = true;
  opts.global_excludes = job.global_excludes ? *job.global_excludes : walk::global_excludes_file(job.root);

  std::uint64_t matched = 0, unreadable = 0, denied = 0, asked = 0;
  bool cancelled = false;
  std::set<GlobMatch, NewestFirst> kept;
  const std::string root = job.root.string();
  walk::run(job.root, opts, [&](const walk::Entry& e) {
    if (job.cancel.is_cancelled()) {
      cancelled = true;
      return false;
    }
    if (e.is_error()) {
      ++unreadable;
      return true;
    }
    if (e.kind == walk::Kind::Unknown || e.kind == walk::Kind::Symlink) return true;
    if (e.kind == walk::Kind::Directory ? !job.include_all : e.kind != walk::Kind::File && !job.include_all) {
      return true;
    }
    std::string_view relative;
    if (!e.is_root) relative = std::string_view(e.path).substr(root.size() + (root.back() == '/' ? 0 : 1));
    bool hit = false;
    for (const auto& alt : *alternatives) {
      if (glob_pattern::matches(alt, relative, glob_pattern::Backslash::Literal)) {
        hit = true;
        break;
      }
    }
    if (!hit) return true;
    if (job.check) {
      const auto verdict = (*job.check)(std::filesystem::path(e.path));
      if (verdict == core::PathVerdict::Deny) {
        ++denied;
        return true;
      }
      if (verdict == core::PathVerdict::Ask) {
        ++asked;
        return true;
      }
    }
    ++matched;
    GlobMatch m{e.path, 0, 0};
    struct stat st {};
    if (::lstat(e.path.c_str(), &st) == 0) {
      m.seconds = st.st_mtim.tv_sec;
      m.nanos = st.st_mtim.tv_nsec;
    }
    kept.insert(std::move(m));
    if (kept.size() > kMaxMatches) kept.erase(std::prev(kept.end()));
    return true;
  });
  if (cancelled) return std::unexpected(core::ToolError{core::ToolError::Cancelled{"Glob", std::nullopt}});

  const std::string notes = unreadable_note(unreadable) + read_gate::withheld_paths_note(denied, asked);
  if (matched == 0) {
    return core::ToolOutput::inline_text("Nothing matched `" + job.pattern + "` under " + job.path_text + "." +
                                         filtered_walk_note(job.include_all) + notes);
  }
  const auto base = display_base(job.working_directory);
  std::string text;
  for (const auto& m : kept) text += core::path::relative_display(m.path, base) + "\n";
  if (matched == kept.size()) {
    text += "\n(" + std::to_string(matched) + " path" + plural(matched, "s") + " matched.)";
  } else {
    text += "\n(" + std::to_string(matched) + " paths matched; showing the " + std::to_string(kept.size()) +
            " most recently modified. Refine `pattern` or narrow `path`.)";
  }
  return core::ToolOutput::inline_text(text + notes);
}

}  // namespace glob

GlobTool::GlobTool() : schema_(glob::input_schema()) {}

std::string_view GlobTool::description() const { return catalogue::description("Glob"); }

core::GateSubject GlobTool::gate_subject(const nlohmann::json& args) const {
  return {core::GateSubject::ReadPaths{{tool_args::optional_trimmed(args, "path").value_or(".")}}};
}

asio::awaitable<core::ToolResult> GlobTool::call(nlohmann::json args, const core::ToolContext& ctx,
                                                 async::CancellationToken cancel) const {
  auto pattern = tool_args::require_str(args, "pattern", "Glob");
  if (!pattern) co_return std::unexpected(pattern.error());
  glob::GlobJob job;
  job.pattern = std::string(*pattern);
  job.path_text = tool_args::optional_trimmed(args, "path").value_or(".");
  if (args.contains("include") && args["include"].is_string()) {
    const auto include = utf8::trim_white_space(args["include"].get_ref<const std::string&>());
    if (include == "all") {
      job.include_all = true;
    } else if (!include.empty() && include != "file") {
      co_return std::unexpected(core::ToolError{core::ToolError::InvalidArguments{
          "Glob", "`include` must be \"file\" or \"all\", got `" + std::string(include) + "`"}});
    }
  }
  auto resolved = core::path::resolve_unconfined(ctx.working_directory, job.path_text, false);
  if (!resolved) {
    if (resolved.error().kind == core::path::PathError::Kind::Empty) {
      co_return std::unexpected(core::ToolError{core::ToolError::InvalidArguments{"Glob", "`path` is empty"}});
    }
    co_return core::ToolOutput::failed(resolved.error().message());
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(*resolved, ec)) {
    co_return core::ToolOutput::failed(job.path_text + " is not a directory");
  }
  job.root = std::move(*resolved);
  job.working_directory = ctx.working_directory;
  job.cancel = cancel;
  if (ctx.path_rules && *ctx.path_rules) job.check = (*ctx.path_rules)("Glob", ctx.actor_id);

  std::optional<core::ToolResult> result;
  std::string failure;
  try {
    auto work = [job = std::move(job)] { return glob::walk(job); };
    auto waited = async::run_blocking(std::move(work));
    result = co_await std::move(waited);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!result) {
    co_return std::unexpected(core::ToolError{core::ToolError::DispatchFailed{"Glob", "walk task failed: " + failure}});
  }
  co_return std::move(*result);
}

}  // namespace corvane::tools

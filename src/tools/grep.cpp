#include "tools/grep.h"

#include <fcntl.h>
#include <iconv.h>
#include <re2/re2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>

#include "core/path.h"
#include "tools/catalogue.h"
#include "tools/file_types.h"
#include "tools/read_gate.h"
#include "tools/walk.h"

namespace corvane::tools::grep {

std::vector<std::string> count_lines(std::span<const CountEntry> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.path + ":" + std::to_string(e.count));
  return out;
}

namespace {

constexpr std::size_t kBlock = 64 * 1024;
constexpr int kMaxNesting = 250;
constexpr std::int64_t kMaxProgram = 100LL * 1024 * 1024;

struct GrepLine {
  bool is_break = false;
  std::optional<std::uint64_t> number;
  std::string text;
  bool matched = false;
};

struct GrepSink {
  std::vector<GrepLine> lines;
  std::uint64_t count = 0;
  bool matched = false;
  OutputMode mode = OutputMode::FilesWithMatches;
};

struct GrepResults {
  std::string content;
  std::vector<std::string> paths;
  std::vector<CountEntry> counts;
  std::uint64_t head_limit = 100;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::uint64_t unreadable = 0;
  std::uint64_t withheld_by_rule = 0;
  std::uint64_t withheld_for_approval = 0;
  bool truncated = false;
  OutputMode mode = OutputMode::FilesWithMatches;
};

std::string lossy_line(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.remove_suffix(1);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
      std::uint32_t cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Feeds one file's lines to the sink, with the context the job asks for.
class LineFeeder {
 public:
  LineFeeder(const GrepJob& job, GrepSink& sink) : job_(job), sink_(sink) {
    content_ = sink.mode == OutputMode::Content;
  }

  // False: stop this file.
  bool feed(std::uint64_t number, std::string_view line, bool is_match) {
    if (is_match) {
      sink_.matched = true;
      if (sink_.mode == OutputMode::FilesWithMatches) return false;
      ++sink_.count;
      if (!content_) return true;
      for (auto& [n, text] : before_) emit(n, lossy_line(text), false);
      before_.clear();
      emit(number, lossy_line(line), true);
      after_left_ = job_.after;
      return true;
    }
    if (!content_) return true;
    if (after_left_ > 0) {
      --after_left_;
      emit(number, lossy_line(line), false);
      return true;
    }
    if (job_.before > 0) {
      before_.emplace_back(number, std::string(line));
      if (before_.size() > job_.before) before_.pop_front();
    }
    return true;
  }

 private:
  void emit(std::uint64_t number, std::string text, bool matched) {
    if (last_ && number != *last_ + 1 && (job_.before > 0 || job_.after > 0)) sink_.lines.push_back(GrepLine{true, {}, {}, false});
    sink_.lines.push_back(GrepLine{false, number, std::move(text), matched});
    last_ = number;
  }

  const GrepJob& job_;
  GrepSink& sink_;
  bool content_ = false;
  std::deque<std::pair<std::uint64_t, std::string>> before_;
  std::uint64_t after_left_ = 0;
  std::optional<std::uint64_t> last_;
};

// Every line of `text` fed in order; a final line without "\n" counts.
bool feed_lines(std::string_view text, const RE2& re, LineFeeder& feeder, std::uint64_t& number) {
  std::size_t start = 0;
  while (start < text.size()) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    const std::string_view line = text.substr(start, end - start);
    ++number;
    if (!feeder.feed(number, line, RE2::PartialMatch(line, re))) return false;
    start = end + 1;
  }
  return true;
}

// A match may span lines: every line it touches is a matching line.
void feed_whole(std::string_view text, const RE2& re, LineFeeder& feeder) {
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return;
  std::uint64_t number = 0;
  std::size_t line_start = 0;
  std::optional<std::pair<std::size_t, std::size_t>> next;  // the next match's first and last byte
  bool searched_to_end = false;
  while (line_start < text.size()) {
    if (!next && !searched_to_end) {
      re2::StringPiece m;
      if (re.Match(text, line_start, text.size(), RE2::UNANCHORED, &m, 1) &&
          static_cast<std::size_t>(m.data() - text.data()) < text.size()) {
        const std::size_t s = static_cast<std::size_t>(m.data() - text.data());
        next = std::pair{s, m.empty() ? s : s + m.size() - 1};
      } else {
        searched_to_end = true;
      }
    }
    const void* nl = std::memchr(text.data() + line_start, '\n', text.size() - line_start);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    ++number;
    const bool in_match = next && next->first <= end;
    if (!feeder.feed(number, text.substr(line_start, end - line_start), in_match)) return;
    if (in_match && next->second <= end) next.reset();
    line_start = end + 1;
  }
}

std::optional<std::string> utf16_to_utf8(std::string_view bytes) {
  iconv_t cd = ::iconv_open("UTF-8", "UTF-16");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  // A broken sequence ends the text where it starts.
  ::iconv(cd, &in, &in_left, &dst, &out_left);
  ::iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Searches one file into `sink`; an error is the operating system's reason.
std::optional<std::string> search_file(const std::string& path, const RE2& re, const GrepJob& job, GrepSink& sink) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::error_code(errno, std::generic_category()).message();
  FdCloser closer{fd};
  LineFeeder feeder(job, sink);
  std::string buf;
  buf.resize(kBlock);
  auto read_more = [&](std::size_t at) -> long {
    if (buf.size() < at + kBlock) buf.resize(at + kBlock);
    for (;;) {
      const auto n = ::read(fd, buf.data() + at, kBlock);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  };
  // The head decides the decoding.
  std::size_t have = 0;
  while (have < 4) {
    const long n = read_more(have);
    if (n < 0) return std::error_code(errno, std::generic_category()).message();
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  const std::string_view head(buf.data(), have);
  const bool utf16 = head.size() >= 2 && ((head[0] == '\xFF' && head[1] == '\xFE') || (head[0] == '\xFE' && head[1] == '\xFF'));
  if (utf16 || job.multiline) {
    std::string whole;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::error_code(errno, std::generic_category()).message();
    void* map = nullptr;
    std::string_view text;
    if (!utf16 && st.st_size > 0) {
      // Mapped, not read: a huge file costs address space, not memory.
      map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (map == MAP_FAILED) return std::error_code(errno, std::generic_category()).message();
      text = std::string_view(static_cast<const char*>(map), static_cast<std::size_t>(st.st_size));
    } else if (utf16) {
      whole.assign(buf.data(), have);
      for (;;) {
        const long n = read_more(0);
        if (n < 0) return std::error_code(errno, std::generic_category()).message();
        if (n == 0) break;
        whole.append(buf.data(), static_cast<std::size_t>(n));
      }
      whole = utf16_to_utf8(whole).value_or(std::string());
      text = whole;
    }
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (job.multiline) {
      feed_whole(text, re, feeder);
    } else if (std::memchr(text.data(), '\0', text.size()) == nullptr) {
      std::uint64_t number = 0;
      feed_lines(text, re, feeder, number);
    }
    if (map != nullptr) ::munmap(map, static_cast<std::size_t>(st.st_size));
    return std::nullopt;
  }
  std::size_t skip = head.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::uint64_t number = 0;
  std::size_t scanned = 0;  // bytes already checked for NUL
  for (;;) {
    if (std::memchr(buf.data() + scanned, '\0', have - scanned) != nullptr) return std::nullopt;
    scanned = have;
    const std::string_view data(buf.data() + skip, have - skip);
    const auto last_nl = data.rfind('\n');
    if (last_nl != std::string_view::npos) {
      if (!feed_lines(data.substr(0, last_nl + 1), re, feeder, number)) return std::nullopt;
      const std::size_t consumed = skip + last_nl + 1;
      std::memmove(buf.data(), buf.data() + consumed, have - consumed);
      have -= consumed;
      scanned = have;
      skip = 0;
    }
    const long n = read_more(have);
    if (n < 0) return std::error_code(errno, std::generic_category()).message();
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > skip) feed_lines(std::string_view(buf.data() + skip, have - skip), re, feeder, number);
  return std::nullopt;
}

void record_file(GrepResults& r, const std::string& shown, const GrepSink& sink, bool line_numbers) {
  if (!sink.matched) return;
  auto refused = [&](std::size_t len) {
    return r.entries >= r.head_limit || (r.entries > 0 && r.bytes + len + 1 > kByteBudget);
  };
  switch (r.mode) {
    case OutputMode::FilesWithMatches:
      if (refused(shown.size())) {
        r.truncated = true;
        return;
      }
      r.paths.push_back(shown);
      r.bytes += shown.size() + 1;
      ++r.entries;
      return;
    case OutputMode::Count: {
      const std::string text = shown + ":" + std::to_string(sink.count);
      if (refused(text.size())) {
        r.truncated = true;
        return;
      }
      r.counts.push_back(CountEntry{shown, static_cast<std::size_t>(sink.count)});
      r.bytes += text.size() + 1;
      ++r.entries;
      return;
    }
    case OutputMode::Content:
      for (const auto& line : sink.lines) {
        if (r.entries >= r.head_limit) {
          r.truncated = true;
          return;
        }
        std::string text;
        if (line.is_break) {
          text = "--";
        } else {
          const char* sep = line.matched ? ":" : "-";
          text = shown + sep;
          if (line_numbers && line.number) text += std::to_string(*line.number) + sep;
          text += line.text;
        }
        if (!r.content.empty() && r.content.size() + text.size() + 1 > kByteBudget) {
          r.truncated = true;
          return;
        }
        r.content += text;
        r.content += '\n';
        ++r.entries;
      }
      return;
  }
}

std::string render(const GrepResults& r, const std::string& pattern) {
  std::string body;
  if (r.mode == OutputMode::FilesWithMatches) {
    for (std::size_t i = 0; i < r.paths.size(); ++i) body += (i ? "\n" : "") + r.paths[i];
  } else if (r.mode == OutputMode::Count) {
    const auto lines = count_lines(r.counts);
    for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
  } else {
    body = r.content;
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.pop_back();
  }
  if (body.empty()) body = "No matches for `" + pattern + "`.";
  if (r.truncated) body += "\n\n(Results truncated. Refine the pattern, narrow `path`/`glob`, or set head_limit.)";
  if (r.unreadable > 0) {
    body += "\n\n(" + std::to_string(r.unreadable) + " path" + (r.unreadable == 1 ? "" : "s") +
            " could not be read and " + (r.unreadable == 1 ? "was" : "were") + " skipped.)";
  }
  return body + read_gate::withheld_paths_note(r.withheld_by_rule, r.withheld_for_approval);
}

// The deepest nesting of groups, outside classes and escapes.
int nesting_of(std::string_view p) {
  int depth = 0, deepest = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
      if (i + 1 < p.size() && p[i + 1] == '^') ++i;
      if (i + 1 < p.size() && p[i + 1] == ']') ++i;
    } else if (c == '(') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ')') {
      depth = std::max(0, depth - 1);
    }
  }
  return deepest;
}

}  // namespace

nlohmann::json input_schema() {
  auto str = [](std::string_view d) { return nlohmann::json{{"type", "string"}, {"description", d}}; };
  auto boolean = [](std::string_view d) { return nlohmann::json{{"type", "boolean"}, {"description", d}}; };
  auto count = [](std::string_view d) {
    return nlohmann::json{{"type", "integer"}, {"minimum", 0}, {"description", d}};
  };
  nlohmann::json mode = str(
      "`content` shows matching lines; `files_with_matches` (default) lists paths; `count` shows per-file counts.");
  mode["enum"] = {"content", "files_with_matches", "count"};
  return {{"type", "object"},
          {"properties",
           {{"pattern", str(catalogue::kGrepPatternDescription)},
            {"path", str("File or directory to search, relative to the session working directory (the default). An "
                         "absolute path may point anywhere readable, including outside the project — reads are not "
                         "workspace-confined.")},
            {"glob", str("Filter files by a glob, e.g. `*.rs` or `*.{ts,tsx}`.")},
            {"type", str(catalogue::kGrepTypeDescription)},
            {"output_mode", mode},
            {"-i", boolean("Case-insensitive search.")},
            {"-n", boolean("Show line numbers (content mode; default true).")},
            {"-A", count("Lines of context after each match (content mode).")},
            {"-B", count("Lines of context before each match (content mode).")},
            {"-C", count("Lines of context before and after each match (content mode).")},
            {"multiline", boolean("Let the pattern span lines (`.` matches newlines).")},
            {"head_limit", count("Cap results to the first N entries; 0 means no entry cap (output is still "
                                 "byte-bounded). Defaults to 100.")}}},
          {"required", {"pattern"}}};
}

core::ToolResult search(const GrepJob& job) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(!job.case_insensitive);
  options.set_dot_nl(job.multiline);
  options.set_max_mem(kMaxProgram);
  options.set_log_errors(false);
  if (nesting_of(job.pattern) > kMaxNesting) {
    return core::ToolOutput::failed("invalid regex `" + job.pattern + "`: nesting deeper than " +
                                    std::to_string(kMaxNesting) + " groups");
  }
  const RE2 re(job.multiline ? "(?m)" + job.pattern : job.pattern, options);
  if (!re.ok()) return core::ToolOutput::failed("invalid regex `" + job.pattern + "`: " + re.error());

  GrepResults results;
  results.head_limit = job.head_limit;
  results.mode = job.mode;
  auto shown = [&](const std::string& full) { return core::path::relative_display(full, job.display_base); };
  auto withheld = [&](const std::string& full) {
    if (!job.check) return false;
    const auto verdict = (*job.check)(std::filesystem::path(full));
    if (verdict == core::PathVerdict::Deny) ++results.withheld_by_rule;
    if (verdict == core::PathVerdict::Ask) ++results.withheld_for_approval;
    return verdict != core::PathVerdict::Allow;
  };

  std::error_code ec;
  if (!std::filesystem::is_directory(job.root, ec)) {
    const std::string full = job.root.string();
    if (!withheld(full)) {
      GrepSink sink;
      sink.mode = job.mode;
      if (auto err = search_file(full, re, job, sink)) {
        return core::ToolOutput::failed("cannot search " + job.path_text + ": " + *err);
      }
      record_file(results, shown(full), sink, job.line_numbers);
    }
    return core::ToolOutput::inline_text(render(results, job.pattern));
  }

  walk::Options opts;
  if (job.glob) {
    auto override = walk::compile_override(*job.glob);
    if (!override) return core::ToolOutput::failed(override.error());
    opts.override = std::move(*override);
  }
  if (job.type) {
    auto globs = file_types::globs_of(*job.type);
    if (!globs) return core::ToolOutput::failed("unknown file type `" + *job.type + "`");
    opts.file_name_globs = std::move(*globs);
  }
  opts.global_excludes = job.global_excludes ? *job.global_excludes : walk::global_excludes_file(job.root);
  bool cancelled = false;
  walk::run(job.root, opts, [&](const walk::Entry& e) {
    if (job.cancel.is_cancelled()) {
      cancelled = true;
      return false;
    }
    if (e.is_error()) {
      ++results.unreadable;
      return true;
    }
    if (e.kind != walk::Kind::File) return true;
    if (withheld(e.path)) return true;
    GrepSink sink;
    sink.mode = job.mode;
    if (search_file(e.path, re, job, sink)) {
      ++results.unreadable;
      return true;
    }
    record_file(results, shown(e.path), sink, job.line_numbers);
    return !results.truncated;
  });
  if (cancelled) return std::unexpected(core::ToolError{core::ToolError::Cancelled{"Grep", std::nullopt}});
  return core::ToolOutput::inline_text(render(results, job.pattern));
}

}  // namespace corvane::tools::grep

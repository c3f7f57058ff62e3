#include "tools/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <locale>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/async/runtime.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "core/path.h"
#include "settings/unicode_text.h"
#include "tools/catalogue.h"
#include "tools/text.h"
#include "tools/tool_args.h"

namespace corvane::tools {

namespace read {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

std::string os_text(int err) { return std::system_category().message(err); }

core::ToolResult failed(std::string message) { return core::ToolOutput::failed(std::move(message)); }

core::ToolResult cancelled() {
  return std::unexpected(core::ToolError(core::ToolError::Cancelled{"Read", std::nullopt}));
}

const json* member(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Lower case by Unicode rules where the C.UTF-8 locale knows them; ASCII rules otherwise.
std::string lower_case(std::string_view text) {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  const std::string valid = utf8::lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto seq = utf8::decode_at(valid, i);
    char32_t c = seq.code_point;
    if (facet) {
      c = static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(c)));
    } else if (c >= U'A' && c <= U'Z') {
      c += 32;
    }
    utf8::encode(c, out);
    i += seq.length;
  }
  return out;
}

// Up to three names in the missing file's directory that contain its lower-cased name or are contained
// in it, in the listing's order.
std::vector<std::string> suggestions(const fs::path& cwd, std::string_view input) {
  fs::path joined = fs::path(std::string(input));
  if (!joined.is_absolute()) joined = cwd / joined;
  const fs::path parent = joined.parent_path();
  const std::string name = joined.filename().native();
  if (parent.empty() || name.empty() || !utf8::is_valid(parent.native())) return {};
  auto dir = core::path::resolve_unconfined(cwd, parent.native(), false);
  if (!dir) return {};
  const std::string target = lower_case(name);
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator() && out.size() < 3; it.increment(ec)) {
    if (ec) break;
    std::string entry = it->path().filename().native();
    const std::string lowered = lower_case(entry);
    if (lowered.find(target) != std::string::npos || target.find(lowered) != std::string::npos)
      out.push_back(utf8::lossy(std::move(entry)));
  }
  return out;
}

std::string not_valid_utf8(std::string_view path) { return fmt::format("{} is not valid UTF-8 text", path); }
std::string binary(std::string_view path) {
  return fmt::format("{} appears to be a binary or image file and cannot be shown as text", path);
}

}  // namespace

json input_schema() {
  auto integer = [](const char* description) {
    return json{{"type", "integer"}, {"minimum", 1}, {"description", description}};
  };
  return json{
      {"type", "object"},
      {"properties",
       {{"file_path",
         {{"type", "string"},
          {"description",
           "Path to the file, absolute or relative to the session working directory. May point outside the project "
           "(reads are not workspace-confined)."}}},
        {"offset", integer("1-based line number to start from. Defaults to the first line.")},
        {"limit", integer("Maximum number of lines to return. Defaults to 2000. The raw bytes in the selected window "
                          "may not exceed 10 MiB.")}}},
      {"required", {"file_path"}}};
}

std::uint64_t offset_arg(const json& args) {
  const json* v = member(args, "offset");
  if (!v) return 1;
  if (v->is_number_unsigned()) return std::max<std::uint64_t>(v->get<std::uint64_t>(), 1);
  if (v->is_number_integer()) return std::max<std::int64_t>(v->get<std::int64_t>(), 1);
  return 1;  // fractional, written with an exponent, or no number
}

std::uint64_t limit_arg(const json& args) {
  const json* v = member(args, "limit");
  if (!v) return kDefaultLimit;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    return n == 0 ? kDefaultLimit : std::min(n, kI64Max);
  }
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    return n <= 0 ? kDefaultLimit : static_cast<std::uint64_t>(n);
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d) || d < 1 || std::trunc(d) != d) return kDefaultLimit;
    return d >= 9223372036854775807.0 ? kI64Max : static_cast<std::uint64_t>(d);
  }
  return kDefaultLimit;
}

bool looks_binary(std::string_view sample) {
  std::size_t control = 0;
  for (const char ch : sample) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == 0) return true;
    if ((b >= 1 && b <= 8) || (b >= 14 && b <= 31)) ++control;
  }
  return control * 10 > sample.size() * 3;
}

bool Utf8StreamCheck::feed(std::string_view chunk) {
  std::string joined;
  std::string_view bytes = chunk;
  if (carry_len_) {
    joined.reserve(carry_len_ + chunk.size());
    joined.append(carry_, carry_len_).append(chunk);
    bytes = joined;
    carry_len_ = 0;
  }
  const std::size_t good = utf8::valid_prefix(bytes);
  if (good == bytes.size()) return true;
  // Only a character that the end of the bytes cuts short may wait for the next chunk.
  const auto lead = static_cast<unsigned char>(bytes[good]);
  const auto seq = utf8::decode_at(bytes, good);
  if (lead < 0xC2 || lead > 0xF4 || good + seq.bad != bytes.size()) return false;
  carry_len_ = bytes.size() - good;
  std::memcpy(carry_, bytes.data() + good, carry_len_);
  return true;
}

RenderedWindow render_window(std::string_view window, std::uint64_t offset, std::uint64_t total) {
  RenderedWindow out;
  out.first_line = offset;
  out.total = total;
  out.last_line = offset;
  std::uint64_t number = offset;
  bool any = false;
  std::size_t start = 0;
  while (start < window.size()) {
    auto lf = window.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? window.size() : lf;
    std::string_view line = window.substr(start, end - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string rendered = text::numbered_line(number, line, kLineBudgetChars, " \u2026 (line truncated)");
    rendered += '\n';
    if (any && out.text.size() + rendered.size() > kOutputBudgetBytes) {
      out.truncated = true;
      break;
    }
    out.text += rendered;
    out.last_line = number;
    any = true;
    number = sat_add(number, 1);
    start = lf == std::string_view::npos ? window.size() : lf + 1;
  }
  if (out.text.ends_with('\n')) out.text.pop_back();
  return out;
}

std::string footer(const RenderedWindow& r) {
  if (r.truncated)
    return fmt::format("(Output truncated at 50 KB. Showing lines {}\u2013{} of {}. Use offset={} to continue.)",
                       r.first_line, r.last_line, r.total, sat_add(r.last_line, 1));
  if (r.last_line < r.total)
    return fmt::format("(Showing lines {}\u2013{} of {}. Use offset={} to continue.)", r.first_line, r.last_line,
                       r.total, sat_add(r.last_line, 1));
  return fmt::format("(End of file \u2014 {} lines total.)", r.total);
}

std::string claim_heads_up(std::string text, const fs::path& canonical_path, const core::ToolContext& ctx) {
  if (!ctx.claims || !ctx.workspace_root) return text;
  std::error_code ec;
  const fs::path root = fs::canonical(*ctx.workspace_root, ec);
  if (ec) return text;
  const auto relative = core::path::relative_slash_path(canonical_path, root);
  if (!relative || relative->empty()) return text;
  const auto holder = ctx.claims->holder(*relative, ctx.agent_handle);
  if (!holder) return text;
  return text + fmt::format(
                    "\n\nHeads-up: `{}` is currently held for editing by `{}`. Its contents may change under you, "
                    "and your own write to it would wait until their claim is released.",
                    *relative, *holder);
}

core::ToolResult execute(const json& args, const core::ToolContext& ctx, const async::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return cancelled();
  auto file_path = tool_args::require_str(args, "file_path", "Read");
  if (!file_path) return std::unexpected(std::move(file_path.error()));
  const std::string path_text(*file_path);
  if (settings::unicode_text::trim(path_text).empty())
    return std::unexpected(core::ToolError(core::ToolError::InvalidArguments{"Read", "`file_path` is empty"}));
  const std::uint64_t offset = offset_arg(args);
  const std::uint64_t limit = limit_arg(args);

  auto resolved = core::path::resolve_unconfined(ctx.working_directory, path_text, false);
  if (!resolved) {
    if (resolved.error().kind == core::path::PathError::Kind::Unresolvable) {
      // A named pipe or a device would block the read, or never end it: say so plainly.
      fs::path joined(path_text);
      if (!joined.is_absolute()) joined = ctx.working_directory / joined;
      struct stat odd{};
      if (::stat(joined.c_str(), &odd) == 0 && !S_ISREG(odd.st_mode) && !S_ISDIR(odd.st_mode))
        return failed(fmt::format("{} is not a regular file", path_text));
    }
    if (resolved.error().kind != core::path::PathError::Kind::NotFound) return failed(resolved.error().message());
    const auto names = suggestions(ctx.working_directory, path_text);
    std::string message = "file not found: " + path_text;
    if (!names.empty()) message += "\nDid you mean: " + fmt::format("{}", fmt::join(names, ", "));
    return failed(std::move(message));
  }
  const fs::path& canonical = *resolved;

  struct stat st{};
  if (::stat(canonical.c_str(), &st) != 0)
    return failed(fmt::format("cannot stat {}: {}", path_text, os_text(errno)));
  if (S_ISDIR(st.st_mode))
    return failed(fmt::format("{} is a directory \u2014 use Glob (e.g. `{}/*`) to list it", path_text, path_text));
  if (!S_ISREG(st.st_mode)) return failed(fmt::format("{} is not a regular file", path_text));

  auto fd = core::path::open_unconfined(canonical, O_RDONLY);
  if (!fd) {
    const auto& e = fd.error();
    return failed(fmt::format("cannot read {}: {}", path_text,
                              e.kind == core::path::PathError::Kind::Unresolvable ? e.reason : e.message()));
  }

  hash::Blake3Hasher hasher;
  Utf8StreamCheck utf8_check;
  std::string sample;
  sample.reserve(kSampleBytes);
  std::string window;
  std::vector<char> buffer(kChunkBytes);
  std::uint64_t line = 1;
  const std::uint64_t window_end = sat_add(offset, limit);
  std::uint64_t line_feeds = 0;
  bool any = false;
  char last = 0;
  const std::string too_big =
      "requested window exceeds 10485760 bytes \u2014 use a smaller `limit`, Grep, or a streaming shell command";

  for (;;) {
    if (cancel.is_cancelled()) return cancelled();
    const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(fmt::format("cannot read {}: {}", path_text, os_text(errno)));
    }
    if (n == 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    hasher.update(chunk);
    any = true;
    last = chunk.back();
    if (sample.size() < kSampleBytes) {
      sample.append(chunk.substr(0, kSampleBytes - sample.size()));
      if (sample.size() == kSampleBytes && looks_binary(sample)) return failed(binary(path_text));
    }
    if (!utf8_check.feed(chunk)) return failed(not_valid_utf8(path_text));

    std::size_t pos = 0;
    if (line >= window_end) {
      // Past the window: only the count of line feeds matters.
      line_feeds = sat_add(line_feeds, static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.end(), '\n')));
      continue;
    }
    for (;;) {
      const void* hit = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
      if (!hit) break;
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(hit) - chunk.data()) + 1;
      line_feeds = sat_add(line_feeds, 1);
      if (line >= offset && line < window_end) {
        if (window.size() + (end - pos) > kMaxWindowBytes) return failed(too_big);
        window.append(chunk.substr(pos, end - pos));
      }
      line = sat_add(line, 1);
      pos = end;
      if (line >= window_end) {
        line_feeds = sat_add(line_feeds,
                             static_cast<std::uint64_t>(std::count(chunk.begin() + static_cast<std::ptrdiff_t>(pos),
                                                                   chunk.end(), '\n')));
        pos = chunk.size();
        break;
      }
    }
    if (pos < chunk.size() && line >= offset && line < window_end) {
      if (window.size() + (chunk.size() - pos) > kMaxWindowBytes) return failed(too_big);
      window.append(chunk.substr(pos));
    }
  }

  if (!sample.empty() && looks_binary(sample)) return failed(binary(path_text));
  if (utf8_check.ends_inside()) return failed(not_valid_utf8(path_text));
  const std::uint64_t total = sat_add(line_feeds, any && last != '\n' ? 1 : 0);
  const hash::Digest32 digest = hasher.finalize();

  std::string text;
  if (total == 0) {
    text = "(file is empty)";
  } else if (offset > total) {
    return failed(fmt::format("offset {} is past the end of the file ({} lines)", offset, total));
  } else {
    const RenderedWindow rendered = render_window(window, offset, total);
    text = rendered.text + "\n\n" + footer(rendered);
  }
  text = claim_heads_up(std::move(text), canonical, ctx);
  auto out = core::ToolOutput::inline_text(std::move(text));
  out.file_read = core::FileRead{utf8::lossy(canonical.native()), digest};
  return out;
}

}  // namespace read

using read::member;

ReadTool::ReadTool() : schema_(read::input_schema()) {}

std::string_view ReadTool::description() const { return catalogue::description("Read"); }

core::GateSubject ReadTool::gate_subject(const nlohmann::json& args) const {
  core::GateSubject::ReadPaths paths;
  if (args.is_object()) {
    auto it = args.find("file_path");
    if (it != args.end() && it->is_string() &&
        !settings::unicode_text::trim(it->get_ref<const std::string&>()).empty())
      paths.paths.push_back(it->get<std::string>());
  }
  return {std::move(paths)};
}

asio::awaitable<core::ToolResult> ReadTool::call(nlohmann::json args, const core::ToolContext& ctx,
                                                 async::CancellationToken cancel) const {
  if (cancel.is_cancelled()) co_return std::unexpected(core::ToolError(core::ToolError::Cancelled{"Read", {}}));
  std::string path_text;
  if (const nlohmann::json* p = member(args, "file_path"); p && p->is_string()) path_text = p->get<std::string>();
  // The job is made outside the await (g++ 12 would destroy a lambda built in its arguments twice).
  auto job = [args = std::move(args), ctx, cancel, path_text]() -> core::ToolResult {
    try {
      return read::execute(args, ctx, cancel);
    } catch (const std::exception&) {
      return core::ToolOutput::failed("cannot read " + path_text + ": background task failed");
    }
  };
  auto blocking = async::run_blocking(std::move(job));
  core::ToolResult result = co_await std::move(blocking);
  co_return result;
}

}  // namespace corvane::tools

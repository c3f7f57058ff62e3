#include "tools/file_replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/async/runtime.h"
#include "base/fd.h"
#include "base/hash.h"
#include "core/path.h"

namespace corvane::tools::file_replace {

namespace {

std::string os_text(int err) { return std::system_category().message(err); }

std::string temp_name(const std::string& name) {
  std::array<std::uint8_t, 8> noise{};
  if (::getrandom(noise.data(), noise.size(), 0) != static_cast<ssize_t>(noise.size())) {
    const auto pid = static_cast<std::uint64_t>(::getpid());
    static std::uint64_t counter = 0;
    const std::uint64_t mixed = pid * 0x9E3779B97F4A7C15ull + ++counter;
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(mixed >> (8 * i));
  }
  // Hidden, and short enough that a long name still fits in NAME_MAX.
  return "." + name.substr(0, 200) + "." + hash::to_hex(noise.data(), noise.size()) + ".tmp";
}

}  // namespace

std::expected<std::string, std::string> read_all(int fd) {
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_text(errno));
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> replace(int dir_fd, const std::string& name, std::string_view bytes,
                                         std::optional<mode_t> mode) {
  const std::string tmp = temp_name(name);
  auto opened = core::path::open_child(dir_fd, tmp, tmp, O_WRONLY | O_CREAT | O_EXCL, mode ? (*mode & 07777) : 0666);
  if (!opened) {
    const auto& e = opened.error();
    return std::unexpected(e.kind == core::path::PathError::Kind::Unresolvable ? e.reason : e.message());
  }
  Fd fd = std::move(*opened);
  auto fail = [&](int err) -> std::expected<void, std::string> {
    fd.reset();
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return std::unexpected(os_text(err));
  };
  // The umask may have narrowed the old file's bits at creation: give them back whole.
  if (mode && ::fchmod(fd.get(), *mode & 07777) != 0) return fail(errno);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) return fail(errno);
  fd.reset();
  // The rename itself survives a crash once the directory is flushed; a failure here changes nothing
  // the caller could act on.
  Fd dir(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
  return {};
}

std::string display_path(const std::filesystem::path& resolved, const std::filesystem::path& working_directory) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::canonical(working_directory, ec);
  if (ec) base = working_directory;
  return core::path::relative_display(resolved, base);
}

std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  const auto lf = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? lf : lf + 1;
}

asio::awaitable<core::ToolResult> run_write_step(WriteStep execute, nlohmann::json args, const core::ToolContext& ctx,
                                                 async::CancellationToken cancel) {
  // The job is made outside the await (g++ 12 would destroy a lambda built in its arguments twice).
  auto job = [execute, args = std::move(args), ctx, cancel]() -> core::ToolResult {
    try {
      return execute(args, ctx, cancel);
    } catch (const std::exception&) {
      std::string path;
      if (args.is_object() && args.contains("file_path") && args.at("file_path").is_string())
        path = args.at("file_path").get<std::string>();
      return core::ToolOutput::failed("cannot write " + path + ": background task failed");
    }
  };
  auto blocking = async::run_blocking(std::move(job));
  core::ToolResult result = co_await std::move(blocking);
  co_return result;
}

}  // namespace corvane::tools::file_replace

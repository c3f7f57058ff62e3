#include "tools/definition.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/fs_util.h"

namespace corvane::tools {

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool all_name_chars(std::string_view text) {
  for (const char c : text) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

DefinitionError io_error(IoError error) { return {DefinitionError::Io{std::move(error)}}; }

// Two writers of one definition would share its temporary file and could rename a mix of both: one lock
// per definition folder keeps their writes apart.
std::shared_ptr<std::mutex> folder_lock(const std::filesystem::path& dir) {
  static std::mutex guard;
  static std::map<std::filesystem::path, std::weak_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& slot = locks[dir];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

}  // namespace

std::string_view DefinitionError::code() const {
  static constexpr std::string_view kCodes[] = {"invalid_name", "reserved_name", "invalid_field", "empty_body", "io"};
  return kCodes[kind.index()];
}

std::string DefinitionError::message() const {
  struct Visitor {
    std::string operator()(const InvalidName& e) const {
      return "'" + e.name + "' is not a valid name: use 1\u201364 characters from a\u2013z, A\u2013Z, 0\u20139, '-', '_'";
    }
    std::string operator()(const ReservedName& e) const {
      return "'" + e.name +
             "' is a reserved Corvane role identity (a built-in agent type, 'oru', 'worker', or 'operator'); choose a "
             "different custom agent name";
    }
    std::string operator()(const InvalidField& e) const {
      return "'" + e.entry + "' is not a valid " + e.field + " entry: use only a\u2013z, A\u2013Z, 0\u20139, '-', '_'";
    }
    std::string operator()(const EmptyBody&) const { return "the definition body must not be empty"; }
    std::string operator()(const Io& e) const { return "filesystem error: " + e.error.message(); }
  };
  return std::visit(Visitor{}, kind);
}

namespace definition {

std::expected<void, DefinitionError> validate_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || !all_name_chars(name)) {
    return std::unexpected(DefinitionError{DefinitionError::InvalidName{std::string(name)}});
  }
  return {};
}

std::expected<void, DefinitionError> validate_entries(std::span<const std::string> entries, std::string_view field) {
  for (const auto& entry : entries) {
    if (entry.empty() || !all_name_chars(entry)) {
      return std::unexpected(DefinitionError{DefinitionError::InvalidField{entry, std::string(field)}});
    }
  }
  return {};
}

std::expected<void, DefinitionError> write_definition(const std::filesystem::path& folder, std::string_view name,
                                                      std::string_view file_name, std::string_view text) {
  if (auto valid = validate_name(name); !valid) return valid;
  const auto dir = folder / std::string(name);
  const auto lock = folder_lock(dir);
  std::lock_guard guard(*lock);

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error({ec, "create " + dir.string()}));
  const auto target = dir / std::string(file_name);
  const auto temp = dir / ("." + std::string(file_name) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(io_error(IoError::from_errno(errno, "create " + temp.string())));
  for (std::size_t done = 0; done < text.size();) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      std::filesystem::remove(temp, ec);
      return std::unexpected(io_error(IoError::from_errno(err, "write " + temp.string())));
    }
    done += static_cast<std::size_t>(n);
  }
  if (auto renamed = fs_util::durable_rename(fd, temp, target); !renamed) {
    std::filesystem::remove(temp, ec);
    return std::unexpected(io_error(std::move(renamed.error())));
  }
  return {};
}

std::expected<void, DefinitionError> delete_definition(const std::filesystem::path& folder, std::string_view name) {
  if (auto valid = validate_name(name); !valid) return valid;
  const auto dir = folder / std::string(name);
  const auto lock = folder_lock(dir);
  std::lock_guard guard(*lock);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(io_error({ec, "remove " + dir.string()}));
  }
  return {};
}

}  // namespace definition

}  // namespace corvane::tools

#include "events/offload.h"

#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "base/fs_util.h"
#include "base/hash.h"
#include "base/log/log.h"
#include "events/bus_message.h"
#include "base/utf8.h"

namespace corvane::events::offload {

namespace {

constexpr std::string_view kTarget = "corvane_events::offload";
constexpr std::string_view kPrefix = "blake3-";
constexpr std::string_view kSuffix = ".bin";

IoError os_error(int err, std::string_view what, const std::filesystem::path& path) {
  std::error_code ec(err, std::generic_category());
  return IoError{IoError::Kind::Os, ec, fmt::format("{} {}: {}", what, path.string(), ec.message())};
}

IoError os_error(const ::corvane::IoError& e) { return IoError{IoError::Kind::Os, e.code, e.message()}; }

IoError own_error(IoError::Kind kind, std::string detail) { return IoError{kind, {}, std::move(detail)}; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// read(2) with EINTR retried; 0 at the end.
ssize_t read_some(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), std::size_t{1} << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno, "write", path));
    }
    if (n == 0) return std::unexpected(own_error(IoError::Kind::Other, "failed to write whole buffer to " + path.string()));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string blob_name(const hash::Digest32& digest) { return std::string(kPrefix) + hash::to_hex(digest); }

std::filesystem::path blob_path(const std::filesystem::path& scope_dir, std::string_view name) {
  return store_dir(scope_dir) / (std::string(name) + std::string(kSuffix));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The only road from a reference's text to a path: its form is checked first, so nothing else (a
// separator, "..", an upper-case twin of a name) can reach the file system.
std::expected<hash::Digest32, IoError> parse_ref(std::string_view ref) {
  if (ref.size() < kPrefix.size() || !ref.starts_with(kPrefix))
    return std::unexpected(own_error(IoError::Kind::InvalidData, "OffloadRef.offload_ref missing 'blake3-' prefix"));
  std::string_view hex = ref.substr(kPrefix.size());
  if (hex.size() != 64)
    return std::unexpected(own_error(IoError::Kind::InvalidData,
                                     fmt::format("OffloadRef hex suffix must be exactly 64 chars (got {})", hex.size())));
  hash::Digest32 digest{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return std::unexpected(own_error(IoError::Kind::InvalidData,
                                       "OffloadRef hex suffix must contain only lowercase ASCII hex (0-9, a-f)"));
    digest[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return digest;
}

std::string ceiling_refusal(std::uint64_t size, std::uint64_t max_bytes) {
  return fmt::format(
      "offload blob declared size {} exceeds the {} byte store ceiling; refusing to load (corruption or out-of-band "
      "replacement suspected)",
      size, max_bytes);
}

std::string grew_refusal(std::uint64_t max_bytes) {
  return fmt::format("offload blob grew past the {} byte store ceiling during streaming read (TOCTOU backstop)",
                     max_bytes);
}

std::string mismatch_refusal(std::string_view ref, const hash::Digest32& actual) {
  return fmt::format(
      "BLAKE3 digest mismatch for {}: claimed {} != actual {} (blob corrupted or replaced out-of-band)", ref,
      ref.substr(kPrefix.size()), hash::to_hex(actual));
}

// Whether the blob at `path` holds exactly `size` bytes hashing to `digest`. Anything unreadable counts
// as not intact: the caller then writes the blob anew.
bool blob_intact(const std::filesystem::path& path, std::uint64_t size, const hash::Digest32& digest) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return false;
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) return false;
  hash::Blake3Hasher hasher;
  auto buf = std::make_unique<char[]>(STREAM_BUFFER_BYTES);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = read_some(f.get(), buf.get(), STREAM_BUFFER_BYTES);
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > size) return false;
    hasher.update(buf.get(), static_cast<std::size_t>(n));
  }
  return total == size && hasher.finalize() == digest;
}

// The length of the longest prefix of `bytes` that is valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes) {
  if (utf8::is_valid(bytes)) return bytes.size();
  // Only called on at most PREVIEW_HEAD_BYTES bytes: shrink until valid, starting from the last whole
  // sequence boundary.
  std::size_t lo = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > bytes.size() || !utf8::is_valid(bytes.substr(i, len))) break;
    i += len;
    lo = i;
  }
  return lo;
}

// Opens a blob named by a checked reference and streams it, handing each chunk to `sink` and checking
// its digest at the end.
template <class Sink>
std::expected<void, IoError> stream_blob(const std::filesystem::path& scope_dir, std::string_view ref,
                                         std::uint64_t max_bytes, std::uint64_t* size_out, Sink&& sink) {
  auto claimed = parse_ref(ref);
  if (!claimed) return std::unexpected(std::move(claimed).error());
  auto path = blob_path(scope_dir, ref);
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return std::unexpected(os_error(errno, "open", path));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::unexpected(os_error(errno, "metadata of", path));
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return std::unexpected(own_error(IoError::Kind::InvalidData, ceiling_refusal(size, max_bytes)));
  if (size_out) *size_out = size;
  hash::Blake3Hasher hasher;
  auto buf = std::make_unique<char[]>(STREAM_BUFFER_BYTES);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = read_some(f.get(), buf.get(), STREAM_BUFFER_BYTES);
    if (n < 0) return std::unexpected(os_error(errno, "read", path));
    if (n == 0) break;
    std::uint64_t at = total;
    total = saturating_add(total, static_cast<std::uint64_t>(n));
    if (total > max_bytes) return std::unexpected(own_error(IoError::Kind::Other, grew_refusal(max_bytes)));
    hasher.update(buf.get(), static_cast<std::size_t>(n));
    sink(at, std::string_view(buf.get(), static_cast<std::size_t>(n)));
  }
  auto actual = hasher.finalize();
  if (actual != *claimed) return std::unexpected(own_error(IoError::Kind::InvalidData, mismatch_refusal(ref, actual)));
  return {};
}

}  // namespace

std::filesystem::path store_dir(const std::filesystem::path& scope_dir) { return scope_dir / "offload"; }

std::string preview(std::string_view bytes) {
  // The first PREVIEW_HEAD_BYTES bytes decide: beyond them the cut is always at PREVIEW_KEEP_BYTES.
  std::string_view head = bytes.substr(0, std::min(bytes.size(), PREVIEW_HEAD_BYTES));
  bool whole = head.size() == bytes.size();
  std::size_t valid_len = valid_utf8_prefix(head);
  bool valid = whole && valid_len == head.size();
  std::string_view text = head.substr(0, valid_len);
  if (text.empty() && !bytes.empty() && !valid) return std::string(PREVIEW_MARKER);

  std::size_t cut = std::string_view::npos;
  std::size_t lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && ++lines == PREVIEW_MAX_LINES) {
      cut = i;
      break;
    }
  }
  if (cut == std::string_view::npos) {
    if (valid && text.size() <= PREVIEW_MAX_BYTES) return std::string(text);
    cut = text.size();
  }
  std::size_t keep = std::min(cut, PREVIEW_KEEP_BYTES);
  while (keep > 0 && keep < text.size() && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string out(text.substr(0, keep));
  out += PREVIEW_MARKER;
  return out;
}

std::expected<OffloadRef, IoError> store_bytes(const std::filesystem::path& scope_dir, std::string_view bytes,
                                               std::uint64_t max_bytes) {
  if (bytes.size() > max_bytes) {
    return std::unexpected(own_error(
        IoError::Kind::InvalidInput,
        fmt::format("refusing to offload a {}-byte blob: past the {}-byte ceiling the store's own reader enforces",
                    bytes.size(), max_bytes)));
  }
  auto digest = hash::blake3(bytes);
  std::string name = blob_name(digest);
  auto dest = blob_path(scope_dir, name);
  OffloadRef ref{name, bytes.size(), preview(bytes)};
  if (blob_intact(dest, bytes.size(), digest)) return ref;

  auto file = create_staging_file(staging_dir(scope_dir));
  if (!file) return std::unexpected(std::move(file).error());
  // A failed write leaves the temporary file behind for the staging sweep.
  if (auto w = write_all(file->fd(), bytes, file->path()); !w) return std::unexpected(std::move(w).error());
  std::filesystem::path tmp = file->path();
  auto moved = fs_util::durable_rename(file->release(), tmp, dest);
  if (!moved) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    // Another writer may have put the same content in place meanwhile.
    if (!blob_intact(dest, bytes.size(), digest)) return std::unexpected(os_error(moved.error()));
  }
  return ref;
}

std::expected<OffloadRef, IoError> store_file(const std::filesystem::path& scope_dir,
                                              const std::filesystem::path& spill_path, std::uint64_t declared_len,
                                              std::uint64_t max_bytes) {
  if (declared_len > max_bytes) {
    return std::unexpected(own_error(
        IoError::Kind::InvalidInput,
        fmt::format("refusing to offload a {}-byte spill: past the {}-byte ceiling the store's own reader enforces",
                    declared_len, max_bytes)));
  }
  Fd f(::open(spill_path.c_str(), O_RDWR | O_CLOEXEC));
  if (f.get() < 0) return std::unexpected(os_error(errno, "open", spill_path));
  hash::Blake3Hasher hasher;
  std::string head;
  head.reserve(PREVIEW_HEAD_BYTES);
  auto buf = std::make_unique<char[]>(STREAM_BUFFER_BYTES);
  std::uint64_t count = 0;
  for (;;) {
    ssize_t n = read_some(f.get(), buf.get(), STREAM_BUFFER_BYTES);
    if (n < 0) return std::unexpected(os_error(errno, "read", spill_path));
    if (n == 0) break;
    hasher.update(buf.get(), static_cast<std::size_t>(n));
    if (head.size() < PREVIEW_HEAD_BYTES)
      head.append(buf.get(), std::min(static_cast<std::size_t>(n), PREVIEW_HEAD_BYTES - head.size()));
    count = saturating_add(count, static_cast<std::uint64_t>(n));
  }
  if (count != declared_len) {
    return std::unexpected(own_error(
        IoError::Kind::InvalidData, fmt::format("spill file {} holds {} bytes but the capture reported {} \u2014 refusing to finalize",
                                                spill_path.string(), count, declared_len)));
  }
  auto digest = hasher.finalize();
  std::string name = blob_name(digest);
  auto dest = blob_path(scope_dir, name);
  OffloadRef ref{name, declared_len, preview(head)};
  std::error_code ignored;
  if (blob_intact(dest, declared_len, digest)) {
    ::close(f.release());
    std::filesystem::remove(spill_path, ignored);
    return ref;
  }
  auto moved = fs_util::durable_rename(f.release(), spill_path, dest);
  if (!moved) {
    if (!blob_intact(dest, declared_len, digest)) return std::unexpected(os_error(moved.error()));
    std::filesystem::remove(spill_path, ignored);
  }
  return ref;
}

std::expected<std::string, IoError> load(const std::filesystem::path& scope_dir, std::string_view offload_ref,
                                         std::uint64_t max_bytes) {
  std::string out;
  std::uint64_t size = 0;
  bool reserved = false;
  auto r = stream_blob(scope_dir, offload_ref, max_bytes, &size, [&](std::uint64_t, std::string_view chunk) {
    if (!reserved) {
      out.reserve(static_cast<std::size_t>(size));
      reserved = true;
    }
    out.append(chunk);
  });
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

std::expected<std::string, IoError> load_range(const std::filesystem::path& scope_dir, std::string_view offload_ref,
                                               std::uint64_t offset, std::uint64_t length, std::uint64_t max_bytes) {
  std::string out;
  const std::uint64_t end = saturating_add(offset, length);
  auto r = stream_blob(scope_dir, offload_ref, max_bytes, nullptr, [&](std::uint64_t at, std::string_view chunk) {
    std::uint64_t chunk_end = at + chunk.size();
    if (chunk_end <= offset || at >= end) return;
    std::uint64_t from = std::max(at, offset);
    std::uint64_t to = std::min(chunk_end, end);
    out.append(chunk.substr(static_cast<std::size_t>(from - at), static_cast<std::size_t>(to - from)));
  });
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

std::expected<std::string, IoError> load_preview(const std::filesystem::path& scope_dir, std::string_view offload_ref,
                                                 std::uint64_t max_bytes) {
  auto head = load_range(scope_dir, offload_ref, 0, PREVIEW_HEAD_BYTES, max_bytes);
  if (!head) return std::unexpected(std::move(head).error());
  return preview(*head);
}

std::expected<std::string, IoError> resolve_artifact(const ArtifactRef& artifact, const std::filesystem::path& scope_dir) {
  if (const auto* p = std::get_if<ArtifactRef::Path>(&artifact.v)) {
    return std::unexpected(own_error(
        IoError::Kind::InvalidInput,
        fmt::format("ArtifactRef::Path({}) is not resolvable through the offload store; path artifacts resolve at the "
                    "workspace layer that owns confinement",
                    p->path.view())));
  }
  return load(scope_dir, std::get<ArtifactRef::Offload>(artifact.v).offload.offload_ref);
}

std::expected<PurgeStats, IoError> purge_offload(const std::filesystem::path& scope_dir) {
  namespace fs = std::filesystem;
  const fs::path dir = store_dir(scope_dir);
  std::error_code ec;
  (void)fs::symlink_status(dir, ec);
  if (ec) return PurgeStats{};
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(os_error(ec.value(), "list", dir));
  PurgeStats stats;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      log::debug(kTarget, "purge_offload: skipping unreadable directory entry", {{"err", ec.message()}});
      break;
    }
    const fs::directory_entry& entry = *it;
    std::error_code e;
    if (entry.is_directory(e) && !entry.is_symlink(e)) {
      std::error_code rm;
      fs::remove_all(entry.path(), rm);
      if (rm) log::debug(kTarget, "purge_offload: skipping (.staging remove_dir_all failed)",
                         {{"path", entry.path().string()}, {"err", rm.message()}});
      continue;
    }
    bool is_blob = entry.path().extension() == ".bin";
    struct stat st {};
    std::uint64_t size = ::lstat(entry.path().c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    std::error_code rm;
    fs::remove(entry.path(), rm);
    if (rm) {
      log::debug(kTarget, "purge_offload: skipping (remove_file failed)",
                 {{"path", entry.path().string()}, {"err", rm.message()}});
      continue;
    }
    if (is_blob) {
      ++stats.files;
      stats.bytes = saturating_add(stats.bytes, size);
    }
  }
  fs::remove(dir, ec);
  return stats;
}

}  // namespace corvane::events::offload

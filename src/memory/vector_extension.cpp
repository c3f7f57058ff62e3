#include "memory/vector_extension.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "base/fd.h"
#include "base/hash.h"

#ifndef CORVANE_SQLITE_VEC_PATH
#error "CORVANE_SQLITE_VEC_PATH must name vec0.so (a CMake option of the build)"
#endif

namespace corvane::memory::store {
namespace {

using events::sqlite::SqliteError;

MemoryError failure(int code, std::string detail) { return MemoryError(SqliteError{code & 0xff, code, std::move(detail)}); }

}  // namespace

VectorExtensionFile bundled_vector_extension() { return {CORVANE_SQLITE_VEC_PATH, kSqliteVecBlake3}; }

VectorExtensionRegistration::VectorExtensionRegistration(VectorExtensionFile file, AutoExtensionFn auto_extension)
    : file_(std::move(file)), auto_extension_(auto_extension) {}

bool VectorExtensionRegistration::registered() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::expected<void, MemoryError> VectorExtensionRegistration::ensure_registered() {
  std::lock_guard lock(mu_);
  if (done_) return {};
  if (!entry_) {
    const std::string shown = file_.path.string();
    // The digest is taken from an open descriptor and the library is loaded through that same
    // descriptor, so a file swapped at the path between the check and the load is never the one loaded.
    Fd fd(::open(file_.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      return std::unexpected(failure(SQLITE_CANTOPEN, fmt::format("cannot read the sqlite-vec extension `{}`: {}",
                                                                  shown, IoError::from_errno(errno).message())));
    }
    hash::Blake3Hasher hasher;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return std::unexpected(failure(SQLITE_CANTOPEN, fmt::format("cannot read the sqlite-vec extension `{}`: {}",
                                                                    shown, IoError::from_errno(errno).message())));
      }
      if (n == 0) break;
      hasher.update(buf, static_cast<std::size_t>(n));
    }
    const std::string got = hash::to_hex(hasher.finalize());
    if (got != file_.blake3_hex) {
      return std::unexpected(failure(
          SQLITE_ERROR, fmt::format("the sqlite-vec extension `{}` does not match its pinned BLAKE3 digest: "
                                    "expected {}, found {}",
                                    shown, file_.blake3_hex, got)));
    }
    const std::string via_fd = fmt::format("/proc/self/fd/{}", fd.get());
    void* handle = ::dlopen(via_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      return std::unexpected(failure(SQLITE_ERROR, fmt::format("cannot load the sqlite-vec extension `{}`: {}", shown,
                                                               why ? why : "unknown error")));
    }
    ::dlerror();
    void* sym = ::dlsym(handle, std::string(kSqliteVecEntryPoint).c_str());
    if (!sym) {
      ::dlclose(handle);
      return std::unexpected(failure(
          SQLITE_ERROR, fmt::format("the sqlite-vec extension `{}` has no entry point {}", shown, kSqliteVecEntryPoint)));
    }
    // The handle is kept for the life of the process: SQLite calls the entry point for every connection.
    entry_ = reinterpret_cast<void (*)()>(sym);
  }
  int rc = auto_extension_(entry_);
  if (rc != SQLITE_OK) {
    return std::unexpected(failure(rc, "sqlite3_auto_extension rejected the sqlite-vec entry point"));
  }
  done_ = true;
  return {};
}

VectorExtensionRegistration& process_vector_extension() {
  static VectorExtensionRegistration registration(bundled_vector_extension(), &sqlite3_auto_extension);
  return registration;
}

}  // namespace corvane::memory::store

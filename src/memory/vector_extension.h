#pragma once
// The sqlite-vec extension (vec0.so): checked against its pinned BLAKE3 digest, loaded, and registered as
// an automatic SQLite extension so that every connection opened afterwards has `vec0` and `vec_int8`.
//
// The file is downloaded code: its path comes from the build (CORVANE_SQLITE_VEC_PATH) and its digest is
// pinned here in the source. A missing or altered file is refused before anything of it is loaded.
//
//   TRY(store::register_vector_extension());   // once per process in effect; later calls return at once
#include <expected>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "memory/memory_error.h"

namespace corvane::memory::store {

// BLAKE3 of vec0.so from sqlite-vec-linux-x64 0.1.9, the version pinned in third_party/npm.
inline constexpr std::string_view kSqliteVecBlake3 =
    "31dd971fb3a82de4490dbb77633174ff58562997f2e7015df23d321c76f1894f";
inline constexpr std::string_view kSqliteVecEntryPoint = "sqlite3_vec_init";

struct VectorExtensionFile {
  std::filesystem::path path;
  std::string_view blake3_hex;  // lower-case hex of the expected digest
};

// The file the build points at, with the pinned digest.
VectorExtensionFile bundled_vector_extension();

// SQLite's sqlite3_auto_extension, or a stand-in with its signature.
using AutoExtensionFn = int (*)(void (*)());

// One registration of one extension file. Concurrent first calls register once; a failed registration
// leaves nothing marked, so the next call tries again (which is why this is a mutex and a flag and not a
// one-time initialiser).
class VectorExtensionRegistration {
 public:
  VectorExtensionRegistration(VectorExtensionFile file, AutoExtensionFn auto_extension);
  ~VectorExtensionRegistration() = default;
  VectorExtensionRegistration(const VectorExtensionRegistration&) = delete;
  VectorExtensionRegistration& operator=(const VectorExtensionRegistration&) = delete;

  // Verifies the file, loads it (RTLD_NOW | RTLD_LOCAL; the library stays loaded for the life of the
  // process) and registers its entry point. Errors, all of MemoryError's Sqlite kind:
  //   "cannot read the sqlite-vec extension `<path>`: <os error>"                         (code 14)
  //   "the sqlite-vec extension `<path>` does not match its pinned BLAKE3 digest ..."    (code 1)
  //   "cannot load the sqlite-vec extension `<path>`: <dlerror>"                          (code 1)
  //   "sqlite3_auto_extension rejected the sqlite-vec entry point"       (the code it returned)
  std::expected<void, MemoryError> ensure_registered();
  bool registered() const;

 private:
  const VectorExtensionFile file_;
  const AutoExtensionFn auto_extension_;
  mutable std::mutex mu_;
  bool done_ = false;
  void (*entry_)() = nullptr;  // resolved once the file has been checked and loaded
};

// The process-wide registration of the bundled file with SQLite's own sqlite3_auto_extension.
VectorExtensionRegistration& process_vector_extension();
inline std::expected<void, MemoryError> register_vector_extension() {
  return process_vector_extension().ensure_registered();
}

}  // namespace corvane::memory::store

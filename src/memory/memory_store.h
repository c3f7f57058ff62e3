#pragma once
// MemoryStore: the one process-wide handle on memory.db. One writer connection behind the writer lock,
// and a fixed pool of 2 to 8 query-only readers. Shared by reference count, never copied; dropping the
// last holder closes every connection.
//
//   auto store = TRY(MemoryStore::open(data_dir / "memory.db"));
//   {
//     auto w = store->lock_writer();               // held for the whole operation, reads included
//     ... w.connection() ...
//   }
//   auto n = store->with_reader([](auto& c) { return count_rows(c); });
//
// Store operations block; asynchronous callers run them on the blocking pool. No operation holds a
// reader and the writer lock at once.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "events/sqlite.h"
#include "memory/memory_error.h"
#include "memory/reader_pool.h"

namespace corvane::memory {

namespace store {
class VectorExtensionRegistration;
}

// The embedder whose databases are deleted and rebuilt empty at open, and only that exact pair.
inline constexpr std::string_view LEGACY_EMBEDDING_MODEL = "perplexity/pplx-embed-v1-4b";
inline constexpr std::string_view LEGACY_EMBEDDING_DIM = "2560";

class MemoryStore {
 public:
  using Ptr = std::shared_ptr<MemoryStore>;

  // Registers sqlite-vec for the process, then connects. A database stamped for the legacy embedder is
  // deleted with its companions (one WARN) and connected once more, fresh; every other failure is
  // returned unchanged and leaves the files as they were.
  static std::expected<Ptr, MemoryError> open(const std::filesystem::path& path);
  // The same with a given registration (tests use one with their own extension file or registrar).
  static std::expected<Ptr, MemoryError> open(const std::filesystem::path& path,
                                              store::VectorExtensionRegistration& registration);

  // Writer (settings, schema with the stamp check), then reader_count_for(available_processors())
  // readers, each with the settings that do not read the schema (its cache size follows on its first
  // checkout). sqlite-vec must already be registered. Any failure closes everything opened so far.
  static std::expected<Ptr, MemoryError> connect(const std::filesystem::path& path);

  // Deletes path-wal, path-shm, path-journal, then path. Missing files are skipped; any other failure
  // stops at once with DatabaseFile ("delete obsolete") naming that file, later files left in place.
  static std::expected<void, MemoryError> remove_database_files(const std::filesystem::path& path);

  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;
  ~MemoryStore();

  // The writer connection under the writer lock, for one whole operation.
  class WriterLock {
   public:
    events::sqlite::Connection& connection() const { return *conn_; }

   private:
    friend class MemoryStore;
    WriterLock(std::unique_lock<std::mutex> lock, events::sqlite::Connection* conn)
        : lock_(std::move(lock)), conn_(conn) {}
    std::unique_lock<std::mutex> lock_;
    events::sqlite::Connection* conn_;
  };
  WriterLock lock_writer();

  // Takes the writer lock, begins a deferred transaction, runs `body` and commits; on any failure the
  // transaction is rolled back and the failure returned.
  std::expected<void, MemoryError> write_transaction(
      const std::function<std::expected<void, MemoryError>(events::sqlite::Connection&)>& body);

  // A pooled read: one reader checked out for the duration of `read`, which gets its connection.
  template <class F>
  auto with_reader(F&& read) {
    auto lease = readers_.checkout();
    return std::forward<F>(read)(lease.connection());
  }

  ReaderPool& readers() { return readers_; }
  std::size_t reader_count() const { return readers_.size(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Private {};

 public:
  MemoryStore(Private, std::filesystem::path path, std::vector<events::sqlite::Connection> readers,
              events::sqlite::Connection writer);

 private:
  std::filesystem::path path_;
  ReaderPool readers_;
  std::mutex writer_mu_;
  events::sqlite::Connection writer_;
};

}  // namespace corvane::memory

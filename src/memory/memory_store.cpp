#include "memory/memory_store.h"

#include <system_error>

#include "base/log/log.h"
#include "base/try.h"
#include "memory/schema.h"
#include "memory/store_connection.h"
#include "memory/transaction.h"
#include "memory/vector_extension.h"

namespace corvane::memory {

namespace sqlite = events::sqlite;

MemoryStore::MemoryStore(Private, std::filesystem::path path, std::vector<sqlite::Connection> readers,
                         sqlite::Connection writer)
    : path_(std::move(path)),
      // A reader's cache size reads the whole schema: paid on its first read rather than eight times at
      // open. Should it fail, the read that follows meets the same fault and reports it; the next
      // checkout tries again.
      readers_(std::move(readers),
               [](sqlite::Connection& c) { return store::finish_reader_connection(c).has_value(); }),
      writer_(std::move(writer)) {}

MemoryStore::~MemoryStore() = default;

std::expected<MemoryStore::Ptr, MemoryError> MemoryStore::connect(const std::filesystem::path& path) {
  auto writer = TRY(store::open_connection(path, store::Role::Writer));
  TRY(schema::ensure_schema(writer));
  const std::size_t count = reader_count_for(available_processors());
  std::vector<sqlite::Connection> readers;
  readers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) readers.push_back(TRY(store::open_connection(path, store::Role::Reader)));
  return std::make_shared<MemoryStore>(Private{}, path, std::move(readers), std::move(writer));
}

std::expected<void, MemoryError> MemoryStore::remove_database_files(const std::filesystem::path& path) {
  const std::string base = path.string();
  const std::filesystem::path files[] = {base + "-wal", base + "-shm", base + "-journal", path};
  for (const auto& file : files) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(MemoryError(MemoryError::DatabaseFile{"delete obsolete", file, IoError{ec, {}}}));
    }
  }
  return {};
}

std::expected<MemoryStore::Ptr, MemoryError> MemoryStore::open(const std::filesystem::path& path) {
  return open(path, store::process_vector_extension());
}

std::expected<MemoryStore::Ptr, MemoryError> MemoryStore::open(const std::filesystem::path& path,
                                                               store::VectorExtensionRegistration& registration) {
  TRY(registration.ensure_registered());
  auto first = connect(path);
  if (first) return first;
  const auto* stamp = first.error().get<MemoryError::EmbeddingStampMismatch>();
  if (!stamp || stamp->stored_model != LEGACY_EMBEDDING_MODEL || stamp->stored_dim != LEGACY_EMBEDDING_DIM) {
    return first;
  }
  log::warn("corvane_memory::store", "discarding obsolete memory database before rebuilding it for the current embedder",
            {{"path", path.string()}, {"legacy_model", LEGACY_EMBEDDING_MODEL}, {"legacy_dim", LEGACY_EMBEDDING_DIM}});
  TRY(remove_database_files(path));
  return connect(path);
}

MemoryStore::WriterLock MemoryStore::lock_writer() { return WriterLock(std::unique_lock(writer_mu_), &writer_); }

std::expected<void, MemoryError> MemoryStore::write_transaction(
    const std::function<std::expected<void, MemoryError>(sqlite::Connection&)>& body) {
  auto w = lock_writer();
  auto tx = TRY(Transaction::begin(w.connection()));
  TRY(body(w.connection()));
  return tx.commit();
}

}  // namespace corvane::memory

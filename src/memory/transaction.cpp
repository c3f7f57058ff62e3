#include "memory/transaction.h"

#include <utility>

#include "base/try.h"

namespace corvane::memory {

std::expected<Transaction, MemoryError> Transaction::begin(events::sqlite::Connection& conn) {
  TRY_MAP(conn.exec("BEGIN DEFERRED"), from_sqlite);
  return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

std::expected<void, MemoryError> Transaction::commit() {
  auto* conn = std::exchange(conn_, nullptr);
  if (!conn) return {};
  auto done = conn->exec("COMMIT");
  if (!done) {
    // A failed COMMIT can leave the transaction open (SQLITE_BUSY); nothing of it may survive.
    if (conn->in_transaction()) (void)conn->exec("ROLLBACK");
    return std::unexpected(MemoryError(std::move(done).error()));
  }
  return {};
}

void Transaction::rollback() {
  auto* conn = std::exchange(conn_, nullptr);
  if (conn && conn->in_transaction()) (void)conn->exec("ROLLBACK");
}

}  // namespace corvane::memory

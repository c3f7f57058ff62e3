#pragma once
// A write transaction on one connection: begun deferred, ended by commit() or rollback(), and rolled back
// when dropped while still open, so an operation that returns early on a failure changes nothing.
#include <expected>

#include "events/sqlite.h"
#include "memory/memory_error.h"

namespace corvane::memory {

class Transaction {
 public:
  // "BEGIN DEFERRED" on `conn`, which must outlive the transaction.
  static std::expected<Transaction, MemoryError> begin(events::sqlite::Connection& conn);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // "COMMIT". A failed commit is rolled back and reported.
  std::expected<void, MemoryError> commit();
  // "ROLLBACK", for an operation that decides to change nothing; a failing rollback is ignored.
  void rollback();

 private:
  explicit Transaction(events::sqlite::Connection& conn) : conn_(&conn) {}
  events::sqlite::Connection* conn_;  // null once ended
};

}  // namespace corvane::memory

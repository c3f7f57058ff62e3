#pragma once
// The credential store: secrets kept by the platform, addressed by a (service, account) pair. One pair
// is one entry; writing a pair again replaces its entry, whichever way it was written before. An entry is
// written either as text or as a byte blob and is read back the way it was written.
//
// All calls are synchronous and may block (the native store talks to another process); run them on the
// blocking pool. Implementations are safe to call from several threads at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/secrets/secret_string.h"

namespace corvane::platform {

// The largest byte blob one entry takes. The limit is the store's, reported with its refusal, so that
// callers learn it from the error rather than from a constant of their own.
inline constexpr std::uint32_t SECRET_BLOB_LIMIT = 2560;

enum class SecretStoreErrorKind {
  NoEntry,      // nothing is stored under the pair
  TooLong,      // a blob past the store's limit (carried in `limit`)
  BadEncoding,  // an entry read as text holds bytes that are not UTF-8
  Invalid,      // the service or account name cannot address an entry
  Unavailable,  // no store to talk to: no session bus, no Secret Service, a locked or missing collection
  Platform,     // any other failure the store reported
};

struct SecretStoreError {
  SecretStoreErrorKind kind = SecretStoreErrorKind::Platform;
  std::string detail;
  std::uint32_t limit = 0;

  std::string message() const;
  bool is_no_entry() const { return kind == SecretStoreErrorKind::NoEntry; }
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  SecretStore() = default;
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // Stores `text` as a text entry (it must be UTF-8).
  std::expected<void, SecretStoreError> set_text(std::string_view service, std::string_view account,
                                                 std::string_view text);
  // Stores raw bytes; more than SECRET_BLOB_LIMIT bytes are refused with TooLong before the store is
  // asked.
  std::expected<void, SecretStoreError> set_blob(std::string_view service, std::string_view account,
                                                 std::span<const unsigned char> bytes);
  // Reads an entry as text: NoEntry when absent, BadEncoding when its bytes are not UTF-8.
  std::expected<SecretString, SecretStoreError> get_text(std::string_view service,
                                                         std::string_view account);
  // Reads an entry's raw bytes: NoEntry when absent.
  std::expected<SecretString, SecretStoreError> get_blob(std::string_view service,
                                                         std::string_view account);
  // Deletes an entry: NoEntry when there was none.
  std::expected<void, SecretStoreError> remove(std::string_view service, std::string_view account);

  enum class EntryKind { Text, Blob };

 protected:
  // The pair has been checked and a blob's length too.
  virtual std::expected<void, SecretStoreError> do_set(std::string_view service, std::string_view account,
                                                       std::span<const unsigned char> bytes,
                                                       EntryKind kind) = 0;
  virtual std::expected<SecretString, SecretStoreError> do_get(std::string_view service,
                                                               std::string_view account) = 0;
  virtual std::expected<void, SecretStoreError> do_remove(std::string_view service,
                                                          std::string_view account) = 0;
};

}  // namespace corvane::platform

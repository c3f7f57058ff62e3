#pragma once
// A credential store held in process memory, for tests: the same contract as the native store, plus
// failure injection and a view of what reached it.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/secrets/secret_store.h"

namespace corvane::platform {

class MemorySecretStore final : public SecretStore {
 public:
  enum class Op { Set, Get, Remove };

  // The next `times` calls of `op` that reach the store fail with `error` and change nothing.
  void inject_failure(Op op, SecretStoreError error, int times = 1);
  // Plants an entry as-is, bypassing every check (for damaged or oversized contents).
  void plant(std::string_view service, std::string_view account, std::string_view bytes, EntryKind kind);

  bool contains(std::string_view service, std::string_view account) const;
  std::optional<EntryKind> kind_of(std::string_view service, std::string_view account) const;
  std::size_t entry_count() const;
  // How many calls of `op` reached the store (refusals before it, such as an oversized blob, do not).
  std::size_t calls(Op op) const;

 protected:
  std::expected<void, SecretStoreError> do_set(std::string_view service, std::string_view account,
                                               std::span<const unsigned char> bytes, EntryKind kind) override;
  std::expected<SecretString, SecretStoreError> do_get(std::string_view service,
                                                       std::string_view account) override;
  std::expected<void, SecretStoreError> do_remove(std::string_view service, std::string_view account) override;

 private:
  struct Stored {
    SecretString bytes;
    EntryKind kind;
  };
  using Key = std::pair<std::string, std::string>;

  // Counts the call and hands back an injected failure for it, if one is pending. Lock held.
  std::optional<SecretStoreError> enter(Op op);

  mutable std::mutex mu_;
  std::map<Key, Stored, std::less<>> entries_;
  std::vector<std::pair<Op, SecretStoreError>> injected_;
  std::size_t calls_[3] = {0, 0, 0};
};

}  // namespace corvane::platform

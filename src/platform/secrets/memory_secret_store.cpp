#include "platform/secrets/memory_secret_store.h"

#include <algorithm>

namespace corvane::platform {
namespace {

std::pair<std::string, std::string> key_of(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}

}  // namespace

void MemorySecretStore::inject_failure(Op op, SecretStoreError error, int times) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < times; ++i) injected_.emplace_back(op, error);
}

void MemorySecretStore::plant(std::string_view service, std::string_view account, std::string_view bytes,
                              EntryKind kind) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(key_of(service, account), Stored{SecretString(bytes), kind});
}

bool MemorySecretStore::contains(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mu_);
  return entries_.contains(key_of(service, account));
}

std::optional<SecretStore::EntryKind> MemorySecretStore::kind_of(std::string_view service,
                                                                std::string_view account) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key_of(service, account));
  if (it == entries_.end()) return std::nullopt;
  return it->second.kind;
}

std::size_t MemorySecretStore::entry_count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t MemorySecretStore::calls(Op op) const {
  std::lock_guard lock(mu_);
  return calls_[static_cast<int>(op)];
}

std::optional<SecretStoreError> MemorySecretStore::enter(Op op) {
  ++calls_[static_cast<int>(op)];
  auto it = std::find_if(injected_.begin(), injected_.end(), [op](const auto& f) { return f.first == op; });
  if (it == injected_.end()) return std::nullopt;
  SecretStoreError error = std::move(it->second);
  injected_.erase(it);
  return error;
}

std::expected<void, SecretStoreError> MemorySecretStore::do_set(std::string_view service,
                                                                std::string_view account,
                                                                std::span<const unsigned char> bytes,
                                                                EntryKind kind) {
  std::lock_guard lock(mu_);
  if (auto failure = enter(Op::Set)) return std::unexpected(std::move(*failure));
  entries_.insert_or_assign(key_of(service, account), Stored{SecretString(bytes), kind});
  return {};
}

std::expected<SecretString, SecretStoreError> MemorySecretStore::do_get(std::string_view service,
                                                                        std::string_view account) {
  std::lock_guard lock(mu_);
  if (auto failure = enter(Op::Get)) return std::unexpected(std::move(*failure));
  auto it = entries_.find(key_of(service, account));
  if (it == entries_.end()) return std::unexpected(SecretStoreError{SecretStoreErrorKind::NoEntry, {}});
  return it->second.bytes.clone();
}

std::expected<void, SecretStoreError> MemorySecretStore::do_remove(std::string_view service,
                                                                   std::string_view account) {
  std::lock_guard lock(mu_);
  if (auto failure = enter(Op::Remove)) return std::unexpected(std::move(*failure));
  if (entries_.erase(key_of(service, account)) == 0) {
    return std::unexpected(SecretStoreError{SecretStoreErrorKind::NoEntry, {}});
  }
  return {};
}

}  // namespace corvane::platform

#include "settings/plans/plan_keychain.h"

#include <fmt/format.h>

#include "base/try.h"

namespace corvane::settings::plan_keychain {

std::expected<std::optional<SecretString>, KeyringError> read(const PlanProvider& provider,
                                                              keyring::Keychain& keychain) {
  keyring::Entry entry = TRY(keyring::open_entry(keyring::PROVIDERS_SERVICE, provider.keychain_account, keychain));
  auto bytes = entry.store->get_blob(entry.service, entry.account);
  if (!bytes) {
    if (bytes.error().is_no_entry()) return std::optional<SecretString>{};
    return std::unexpected(KeyringError::unavailable(
        fmt::format("read {} plan tokens: {}", provider.display_name, bytes.error().message())));
  }
  return keyring::blob_to_string("plan tokens", entry, std::move(*bytes));
}

std::expected<void, KeyringError> write(const PlanProvider& provider, const SecretString& text,
                                        keyring::Keychain& keychain) {
  keyring::Entry entry = TRY(keyring::open_entry(keyring::PROVIDERS_SERVICE, provider.keychain_account, keychain));
  return keyring::store_blob(entry, "persist plan tokens", text.bytes());
}

std::expected<void, KeyringError> delete_entry(const PlanProvider& provider, keyring::Keychain& keychain) {
  keyring::Entry entry = TRY(keyring::open_entry(keyring::PROVIDERS_SERVICE, provider.keychain_account, keychain));
  auto removed = entry.store->remove(entry.service, entry.account);
  if (!removed && !removed.error().is_no_entry()) {
    return std::unexpected(KeyringError::unavailable(
        fmt::format("delete {} plan tokens: {}", provider.display_name, removed.error().message())));
  }
  return {};
}

}  // namespace corvane::settings::plan_keychain

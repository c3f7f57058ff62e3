#include "settings/keyring.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/try.h"
#include "base/utf8.h"
#include "platform/secrets/secret_service_store.h"
#include "settings/secret_redact.h"

namespace corvane::settings {

KeyringError KeyringError::unavailable(std::string detail) {
  KeyringError e;
  e.kind = Kind::Unavailable;
  e.detail = std::move(detail);
  return e;
}

KeyringError KeyringError::from_entry(platform::SecretStoreError error) {
  KeyringError e;
  e.kind = Kind::Entry;
  e.entry = std::move(error);
  return e;
}

KeyringError KeyringError::too_large(std::string what, std::size_t length, std::uint32_t limit) {
  KeyringError e;
  e.kind = Kind::TooLarge;
  e.detail = std::move(what);
  e.length = length;
  e.limit = limit;
  return e;
}

std::string KeyringError::message() const {
  switch (kind) {
    case Kind::Unavailable:
      return "OS keychain not available: " + detail;
    case Kind::Entry:
      return "keychain entry error: " + entry.message();
    case Kind::TooLarge:
      return fmt::format("{}: {} bytes exceeds the {} this OS keychain accepts per credential", detail, length,
                         limit);
    case Kind::OpenRouterKeyLength:
      return fmt::format("OpenRouter API key length {} is out of range (must be 1..={} bytes)", length,
                         keyring::OPENROUTER_KEY_MAX);
    case Kind::InvalidMcpName:
      return fmt::format("MCP {} is invalid (empty, too long, or contains a forbidden character)", detail);
    case Kind::EmptyMcpSecret:
      return "MCP secret value must not be empty";
  }
  return detail;
}

namespace keyring {
namespace {

constexpr std::string_view KEYRING_TARGET = "corvane_settings::keyring";

}  // namespace

Keychain::Keychain(Factory native) : native_(std::move(native)) {}

Keychain& Keychain::process() {
  static Keychain* keychain = new Keychain([] { return platform::open_secret_service_store(); });
  return *keychain;
}

void Keychain::install_default(std::shared_ptr<platform::SecretStore> store) {
  {
    std::lock_guard lock(store_mu_);
    store_ = std::move(store);
  }
  installed_.store(true, std::memory_order_release);
}

std::shared_ptr<platform::SecretStore> Keychain::default_store() const {
  std::lock_guard lock(store_mu_);
  return store_;
}

std::expected<void, KeyringError> ensure_native_store(Keychain& keychain) {
  if (keychain.installed_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(keychain.install_mu_);
  if (keychain.installed_.load(std::memory_order_acquire) || keychain.default_store()) {
    keychain.installed_.store(true, std::memory_order_release);
    return {};
  }
  auto native = keychain.native_();
  if (!native) {
    return std::unexpected(
        KeyringError::unavailable("install the native credential store: " + native.error().message()));
  }
  keychain.install_default(std::move(*native));
  return {};
}

std::expected<Entry, KeyringError> open_entry(std::string_view service, std::string_view account,
                                              Keychain& keychain) {
  TRY(ensure_native_store(keychain));
  auto store = keychain.default_store();
  if (!store) return std::unexpected(KeyringError::unavailable("no credential store is installed"));
  if (service.empty() || account.empty()) {
    return std::unexpected(KeyringError::unavailable(fmt::format(
        "create entry for service \"{}\" and account \"{}\": the names must not be empty", service, account)));
  }
  return Entry{std::move(store), std::string(service), std::string(account)};
}

std::expected<Entry, KeyringError> providers_entry(Keychain& keychain) {
  return open_entry(PROVIDERS_SERVICE, OPENROUTER_ACCOUNT, keychain);
}

std::expected<Entry, KeyringError> session_entry(Keychain& keychain) {
  return open_entry(AUTH_SERVICE, SESSION_ACCOUNT, keychain);
}

std::expected<SecretString, KeyringError> openrouter_key(Keychain& keychain) {
  Entry entry = TRY(providers_entry(keychain));
  SecretString key = TRY_MAP(entry.store->get_text(entry.service, entry.account), KeyringError::from_entry);
  secret_redact::remember(key.expose());
  return key;
}

std::expected<void, KeyringError> set_openrouter_key(std::string_view key, Keychain& keychain) {
  if (key.empty() || key.size() > OPENROUTER_KEY_MAX) {
    KeyringError e;
    e.kind = KeyringError::Kind::OpenRouterKeyLength;
    e.length = key.size();
    return std::unexpected(std::move(e));
  }
  secret_redact::remember(key);
  Entry entry = TRY(providers_entry(keychain));
  TRY_MAP(entry.store->set_text(entry.service, entry.account, key), KeyringError::from_entry);
  return {};
}

std::expected<void, KeyringError> delete_openrouter_key(Keychain& keychain) {
  Entry entry = TRY(providers_entry(keychain));
  auto removed = entry.store->remove(entry.service, entry.account);
  if (!removed && !removed.error().is_no_entry()) {
    return std::unexpected(KeyringError::from_entry(std::move(removed).error()));
  }
  return {};
}

std::expected<bool, KeyringError> has_openrouter_key(Keychain& keychain) {
  Entry entry = TRY(providers_entry(keychain));
  auto key = entry.store->get_text(entry.service, entry.account);
  if (key) return true;  // the holder wipes the key as it goes out of scope here
  if (key.error().is_no_entry()) return false;
  return std::unexpected(KeyringError::from_entry(std::move(key).error()));
}

std::expected<std::optional<SecretString>, KeyringError> read_account_session(Keychain& keychain) {
  Entry entry = TRY(session_entry(keychain));
  auto bytes = entry.store->get_blob(entry.service, entry.account);
  if (!bytes) {
    if (bytes.error().is_no_entry()) return std::optional<SecretString>{};
    return std::unexpected(KeyringError::unavailable("read session: " + bytes.error().message()));
  }
  return blob_to_string("session", entry, std::move(*bytes));
}

std::expected<void, KeyringError> store_account_session(std::span<const unsigned char> bytes, Keychain& keychain) {
  Entry entry = TRY(session_entry(keychain));
  return store_blob(entry, "persist session", bytes);
}

std::expected<void, KeyringError> delete_account_session(Keychain& keychain) {
  Entry entry = TRY(session_entry(keychain));
  auto removed = entry.store->remove(entry.service, entry.account);
  if (!removed && !removed.error().is_no_entry()) {
    return std::unexpected(KeyringError::unavailable("delete session: " + removed.error().message()));
  }
  return {};
}

std::expected<void, KeyringError> store_blob(const Entry& entry, std::string_view label,
                                             std::span<const unsigned char> bytes) {
  if (bytes.empty()) {
    KeyringError e;
    e.kind = KeyringError::Kind::EmptyMcpSecret;
    return std::unexpected(std::move(e));
  }
  auto stored = entry.store->set_blob(entry.service, entry.account, bytes);
  if (stored) return {};
  if (stored.error().kind == platform::SecretStoreErrorKind::TooLong) {
    return std::unexpected(KeyringError::too_large(std::string(label), bytes.size(), stored.error().limit));
  }
  return std::unexpected(KeyringError::unavailable(fmt::format("{}: {}", label, stored.error().message())));
}

std::optional<SecretString> blob_to_string(std::string_view label, const Entry& entry, SecretString bytes) {
  if (utf8::is_valid(bytes.expose())) return bytes;
  bytes.wipe();
  log::warn(KEYRING_TARGET,
            "stored blob is not valid UTF-8 (corrupt, or written by an older encoding); discarding it and "
            "reporting no entry",
            {{"what", label}});
  // The next write replaces the entry anyway; a failed delete changes nothing for the caller.
  (void)entry.store->remove(entry.service, entry.account);
  return std::nullopt;
}

}  // namespace keyring
}  // namespace corvane::settings

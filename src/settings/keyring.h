#pragma once
// The application's secrets in the platform credential store, and the one error type, KeyringError,
// whose texts reach the user.
//
// Entries used here: ("brisklode-providers", "openrouter") holds the OpenRouter key as text;
// ("brisklode-auth", "session.v1") holds the account session as a blob. Plan tokens and other owners
// keep their entries through the shared blob writer and reader (store_blob, blob_to_string).
//
// Every operation is synchronous and blocks while the store answers: call it from the blocking pool.
// Each call opens a fresh entry; nothing is cached but the store installation.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/secrets/secret_store.h"
#include "settings/secret_string.h"

namespace corvane::settings {

struct KeyringError {
  enum class Kind : std::uint8_t {
    Unavailable,          // detail
    Entry,                // entry: the store's own error, kinds unchanged
    TooLarge,             // detail = what, length, limit
    OpenRouterKeyLength,  // length
    InvalidMcpName,       // detail = which name ("server name" or "secret key")
    EmptyMcpSecret,
  };

  Kind kind = Kind::Unavailable;
  std::string detail;
  platform::SecretStoreError entry;
  std::size_t length = 0;
  std::uint32_t limit = 0;

  static KeyringError unavailable(std::string detail);
  static KeyringError from_entry(platform::SecretStoreError error);
  static KeyringError too_large(std::string what, std::size_t length, std::uint32_t limit);

  std::string message() const;
  // The store had nothing under the pair (only an Entry error can say so).
  bool is_no_entry() const { return kind == Kind::Entry && entry.is_no_entry(); }
};

namespace keyring {

inline constexpr std::string_view PROVIDERS_SERVICE = "brisklode-providers";
inline constexpr std::string_view OPENROUTER_ACCOUNT = "openrouter";
inline constexpr std::string_view AUTH_SERVICE = "brisklode-auth";
inline constexpr std::string_view SESSION_ACCOUNT = "session.v1";
inline constexpr std::size_t OPENROUTER_KEY_MAX = 512;

// The process's default credential store and its one-time installation. Keychain::process() is the one
// the application uses; tests build their own with the store (or store factory) they want.
class Keychain {
 public:
  using Factory =
      std::function<std::expected<std::shared_ptr<platform::SecretStore>, platform::SecretStoreError>()>;

  // `native` builds the platform's native store when no default is installed yet.
  explicit Keychain(Factory native);
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  // Whose native store is the Secret Service (the user's default collection).
  static Keychain& process();

  // Installs `store` as the default (replacing any); installation then counts as done.
  void install_default(std::shared_ptr<platform::SecretStore> store);
  // The installed default store, or null.
  std::shared_ptr<platform::SecretStore> default_store() const;

 private:
  friend std::expected<void, KeyringError> ensure_native_store(Keychain&);

  Factory native_;
  std::atomic<bool> installed_{false};
  std::mutex install_mu_;
  mutable std::mutex store_mu_;
  std::shared_ptr<platform::SecretStore> store_;
};

// One (service, account) pair of an installed store.
struct Entry {
  std::shared_ptr<platform::SecretStore> store;
  std::string service;
  std::string account;
};

// Installs the native store as the default unless one is installed (by anyone). Concurrent first calls
// install it once. A failure is Unavailable and leaves the installation to the next call.
std::expected<void, KeyringError> ensure_native_store(Keychain& keychain = Keychain::process());

// Ensures the store, then opens the pair; a pair the store cannot address is Unavailable.
std::expected<Entry, KeyringError> open_entry(std::string_view service, std::string_view account,
                                              Keychain& keychain = Keychain::process());
std::expected<Entry, KeyringError> providers_entry(Keychain& keychain = Keychain::process());
std::expected<Entry, KeyringError> session_entry(Keychain& keychain = Keychain::process());

// The OpenRouter key. Every store error, the absent entry included, is an Entry error: test
// is_no_entry() for "no key stored".
std::expected<SecretString, KeyringError> openrouter_key(Keychain& keychain = Keychain::process());
// Refuses an empty key or one past 512 bytes with OpenRouterKeyLength before the store is touched.
std::expected<void, KeyringError> set_openrouter_key(std::string_view key,
                                                     Keychain& keychain = Keychain::process());
// An absent entry counts as deleted.
std::expected<void, KeyringError> delete_openrouter_key(Keychain& keychain = Keychain::process());
// False when no key is stored; the key read for the test is wiped at once.
std::expected<bool, KeyringError> has_openrouter_key(Keychain& keychain = Keychain::process());

// The serialized account session, or none (absent, or a damaged blob that was discarded).
std::expected<std::optional<SecretString>, KeyringError> read_account_session(
    Keychain& keychain = Keychain::process());
std::expected<void, KeyringError> store_account_session(std::span<const unsigned char> bytes,
                                                        Keychain& keychain = Keychain::process());
std::expected<void, KeyringError> delete_account_session(Keychain& keychain = Keychain::process());

// The shared blob writer: an empty blob is refused (EmptyMcpSecret, whatever the entry), an oversized
// one is TooLarge with `label` and the store's limit, any other failure Unavailable "label: text".
std::expected<void, KeyringError> store_blob(const Entry& entry, std::string_view label,
                                             std::span<const unsigned char> bytes);
// The shared blob reader: UTF-8 comes back as text; anything else is damaged, so its bytes are wiped,
// a warning names `label`, the entry is deleted and the result is none, as for an absent entry.
std::optional<SecretString> blob_to_string(std::string_view label, const Entry& entry, SecretString bytes);

}  // namespace keyring
}  // namespace corvane::settings

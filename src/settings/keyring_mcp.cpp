#include "settings/keyring_mcp.h"

#include <string>

#include "base/try.h"

namespace corvane::settings::keyring {

namespace {

std::expected<Entry, KeyringError> oauth_entry(std::string_view server, Keychain& keychain) {
  if (!is_valid_mcp_name(server)) {
    KeyringError e;
    e.kind = KeyringError::Kind::InvalidMcpName;
    e.detail = "server name";
    return std::unexpected(std::move(e));
  }
  std::string account = "oauth|";
  account.append(server);
  return open_entry(MCP_SERVICE, account, keychain);
}

}  // namespace

bool is_valid_mcp_name(std::string_view name) {
  if (name.empty() || name.size() > MCP_NAME_MAX) return false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '|') return false;
  }
  return true;
}

std::expected<std::optional<SecretString>, KeyringError> read_mcp_oauth_tokens(std::string_view server,
                                                                               Keychain& keychain) {
  Entry entry = TRY(oauth_entry(server, keychain));
  auto bytes = entry.store->get_blob(entry.service, entry.account);
  if (!bytes) {
    if (bytes.error().is_no_entry()) return std::optional<SecretString>{};
    return std::unexpected(KeyringError::from_entry(std::move(bytes).error()));
  }
  return blob_to_string("MCP OAuth tokens", entry, std::move(*bytes));
}

std::expected<void, KeyringError> store_mcp_oauth_tokens(std::string_view server, std::string_view json,
                                                         Keychain& keychain) {
  Entry entry = TRY(oauth_entry(server, keychain));
  const auto* data = reinterpret_cast<const unsigned char*>(json.data());
  return store_blob(entry, "persist MCP OAuth tokens", std::span<const unsigned char>(data, json.size()));
}

std::expected<void, KeyringError> delete_mcp_oauth_tokens(std::string_view server, Keychain& keychain) {
  Entry entry = TRY(oauth_entry(server, keychain));
  auto removed = entry.store->remove(entry.service, entry.account);
  if (!removed && !removed.error().is_no_entry())
    return std::unexpected(KeyringError::from_entry(std::move(removed).error()));
  return {};
}

}  // namespace corvane::settings::keyring

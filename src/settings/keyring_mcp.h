#pragma once
// The MCP entries of the credential store (service "brisklode-mcp"): a server's OAuth tokens under the
// account "oauth|<token key>". The token key is a server name, or a scoped form of one; either way it is
// checked before the store is touched: 1 to 256 bytes, no control byte (0x00 to 0x1F, 0x7F) and no "|",
// which keeps the account names unambiguous.
//
// Every operation is synchronous and blocks while the store answers: call it from the blocking pool.
#include <expected>
#include <optional>
#include <string_view>

#include "settings/keyring.h"

namespace corvane::settings::keyring {

inline constexpr std::string_view MCP_SERVICE = "brisklode-mcp";
inline constexpr std::size_t MCP_NAME_MAX = 256;

// True when `name` may be part of an MCP account name.
bool is_valid_mcp_name(std::string_view name);

// The stored JSON text, or none when there is no entry (or its bytes were not UTF-8: then they are
// wiped, a warning is logged and the entry is deleted). Errors: InvalidMcpName "server name", the
// store's opening errors, any other store failure as an Entry error.
std::expected<std::optional<SecretString>, KeyringError> read_mcp_oauth_tokens(
    std::string_view server, Keychain& keychain = Keychain::process());

// Creates or replaces the entry. Errors: InvalidMcpName, EmptyMcpSecret for an empty text, TooLarge
// ("persist MCP OAuth tokens") past the store's limit, any other failure Unavailable.
std::expected<void, KeyringError> store_mcp_oauth_tokens(std::string_view server, std::string_view json,
                                                         Keychain& keychain = Keychain::process());

// Deletes the entry; an absent one counts as deleted.
std::expected<void, KeyringError> delete_mcp_oauth_tokens(std::string_view server,
                                                          Keychain& keychain = Keychain::process());

}  // namespace corvane::settings::keyring

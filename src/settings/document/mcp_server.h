#pragma once
// MCP servers as the settings document configures them: a global list and one list per project. An entry
// holds only the names of its secrets; their values live in the credential store under the service
// "brisklode-mcp" and the account "secret|<scope>|<name>" (OAuth tokens under "oauth|<scope>"), where the
// scope is the server's name, or "proj:<project>:<name>" for a project's server.
//
// JSON of an entry: {"name", "enabled", "transport", "undeferred_roles", then the kept unknown members in
// key order}. The transport is tagged by "kind" ({"kind":"stdio","command","args","env","secret_env"} or
// {"kind":"http","url","auth"}), the HTTP authentication by "mode" ({"mode":"none"}, {"mode":"headers",
// "headers","secret_headers"}, {"mode":"oauth","scopes"}); every member is always written, maps in key
// order. Entries are read from objects only; transports and authentications also from the array form
// (tag first, then the fields in order). An entry's unknown members survive a save; unknown members of a
// transport or an authentication do not.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/codec.h"

namespace corvane::settings {

struct DroppedEntry;

struct HttpAuthSetting {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Headers {
    std::map<std::string, std::string> headers;
    std::vector<std::string> secret_headers;
    bool operator==(const Headers&) const = default;
  };
  struct Oauth {
    std::vector<std::string> scopes;
    bool operator==(const Oauth&) const = default;
  };
  std::variant<None, Headers, Oauth> v;
  bool operator==(const HttpAuthSetting&) const = default;

  // "mode" is a name ("none", "headers", "oauth") or the variant's index 0, 1 or 2.
  static json::Result<HttpAuthSetting> from_json(const nlohmann::json& value);
};

struct McpTransportSetting {
  struct Stdio {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> secret_env;
    bool operator==(const Stdio&) const = default;
  };
  struct Http {
    std::string url;
    HttpAuthSetting auth;
    bool operator==(const Http&) const = default;
  };
  std::variant<Stdio, Http> v;
  bool operator==(const McpTransportSetting&) const = default;

  static json::Result<McpTransportSetting> from_json(const nlohmann::json& value);
};

struct McpServerSetting {
  std::string name;
  bool enabled = true;
  McpTransportSetting transport;
  std::vector<std::string> undeferred_roles;
  std::map<std::string, nlohmann::json> extra;
  bool operator==(const McpServerSetting&) const = default;

  // From an object only ("struct McpServerSetting" otherwise); a missing "name" is reported before a
  // missing "transport".
  static json::Result<McpServerSetting> from_json(const nlohmann::json& value);
};

struct McpServerSettingError {
  enum class Kind : std::uint8_t { InvalidName, DuplicateName, InvalidTransport };
  Kind kind = Kind::InvalidName;
  std::string name;    // the server's name
  std::string reason;  // InvalidTransport: "stdio command is empty" or "http url is empty"

  std::string message() const;
  // "InvalidName(\"a__b\")", "InvalidTransport { server: \"x\", reason: \"...\" }".
  std::string debug() const;
};

using ProjectMcpServers = std::map<std::string, std::vector<McpServerSetting>>;

namespace mcp_settings {

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_", with no "__" anywhere (the name becomes the
// middle of "mcp__<server>__<tool>").
bool is_valid_server_name(std::string_view name);

// In list order, disabled entries included: the name, then a blank command or URL, then a repeat of an
// earlier name in the same list. The first failure ends the check.
std::expected<void, McpServerSettingError> validate_servers(const std::vector<McpServerSetting>& servers);

// The scope of a server's secrets: its name, or "proj:<project>:<name>" for a project's server.
std::string secret_scope(std::string_view name, const std::string* project = nullptr);

// One element of a server list (`project` set for a project's list). A refusal appends a note labelled
// with the element's string "name" (else its compact JSON), prefixed by "<project>: " in a project list.
std::optional<McpServerSetting> read_server_entry(const nlohmann::json& element, const std::string* project,
                                                  std::vector<DroppedEntry>& dropped);
// "mcp_servers" (null when absent): absent or null is empty; a non-array is empty with one note.
std::vector<McpServerSetting> read_servers(const nlohmann::json* value, std::vector<DroppedEntry>& dropped);
// "project_mcp_servers" (null when absent): a project whose value is no array is left out with a note;
// one whose entries were all dropped stays with an empty list.
ProjectMcpServers read_project_servers(const nlohmann::json* value, std::vector<DroppedEntry>& dropped);

}  // namespace mcp_settings

}  // namespace corvane::settings

namespace corvane::json {

// Writers (and readers, through the settings' value readers) for the document's codecs.
template <>
struct Codec<settings::HttpAuthSetting> {
  static Status read(Reader& r, settings::HttpAuthSetting& v);
  static void write(Writer& w, const settings::HttpAuthSetting& v);
};
template <>
struct Codec<settings::McpTransportSetting> {
  static Status read(Reader& r, settings::McpTransportSetting& v);
  static void write(Writer& w, const settings::McpTransportSetting& v);
};
template <>
struct Codec<settings::McpServerSetting> {
  static Status read(Reader& r, settings::McpServerSetting& v);
  static void write(Writer& w, const settings::McpServerSetting& v);
};

}  // namespace corvane::json

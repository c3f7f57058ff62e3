#include "settings/document/mcp_server.h"

#include <functional>
#include <set>

#include "base/debug_text.h"
#include "base/json/enums.h"
#include "base/try.h"
#include "settings/document/settings_notice.h"
#include "settings/unicode_text.h"
#include "settings/document/value_read.h"

namespace corvane::settings {

namespace {
namespace vr = value_read;
using json::DecodeError;
using json::Result;

constexpr std::string_view kTransportNames[] = {"stdio", "http"};
constexpr std::string_view kAuthNames[] = {"none", "headers", "oauth"};

// A tag's value: a string naming a variant. Numbers select by index only where `by_index` allows.
Result<std::size_t> read_tag(const nlohmann::json& tag, std::span<const std::string_view> names, bool by_index) {
  if (tag.is_string()) {
    const auto& s = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) return i;
    }
    return std::unexpected(vr::refusal(DecodeError::Kind::UnknownVariant, json::unknown_variant_message(s, names)));
  }
  if (by_index && tag.is_number_unsigned()) {
    const auto i = tag.get<std::uint64_t>();
    if (i < names.size()) return static_cast<std::size_t>(i);
    return std::unexpected(vr::refusal(DecodeError::Kind::InvalidValue,
                                       "invalid value: " + json::de::describe_value(tag) +
                                           ", expected variant index 0 <= i < " + std::to_string(names.size())));
  }
  return std::unexpected(vr::invalid_type(tag, "variant identifier"));
}

// A tagged value split into its tag and its body: the object without the tag member, or the array's
// elements after the first.
struct Tagged {
  std::size_t index = 0;
  bool keyed = true;
  nlohmann::json body;
};

Result<Tagged> split_tagged(const nlohmann::json& value, std::string_view tag_key, std::string_view expecting,
                            std::span<const std::string_view> names, bool by_index) {
  Tagged out;
  if (value.is_object()) {
    auto it = value.find(tag_key);
    if (it == value.end()) return std::unexpected(vr::missing_field(tag_key));
    auto index = TRY(read_tag(*it, names, by_index));
    out.index = index;
    out.body = value;
    out.body.erase(std::string(tag_key));
    return out;
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(vr::missing_field(tag_key));
    out.index = TRY(read_tag(value.front(), names, by_index));
    out.keyed = false;
    out.body = nlohmann::json::array();
    for (std::size_t i = 1; i < value.size(); ++i) out.body.push_back(value[i]);
    return out;
  }
  return std::unexpected(vr::invalid_type(value, expecting));
}

// A variant's fields, in order, each with its reader; `required` fields are missing when absent.
struct FieldRead {
  std::string_view key;
  bool required;
  std::function<json::Status(const nlohmann::json&)> read;
};

json::Status read_body(const Tagged& t, std::span<const FieldRead> fields, std::string_view arity) {
  if (t.keyed) {
    std::set<std::string_view> seen;
    for (const auto& [k, v] : t.body.items()) {
      for (const FieldRead& f : fields) {
        if (f.key == k) {
          TRY(f.read(v));
          seen.insert(f.key);
        }
      }
    }
    for (const FieldRead& f : fields) {
      if (f.required && !seen.contains(f.key)) return std::unexpected(vr::missing_field(f.key));
    }
    return {};
  }
  const std::size_t n = t.body.size();
  std::size_t required = 0;
  for (const FieldRead& f : fields) required += f.required ? 1 : 0;
  if (n < required) return std::unexpected(vr::invalid_length(n, arity));
  for (std::size_t i = 0; i < n && i < fields.size(); ++i) {
    TRY(fields[i].read(t.body[i]));
  }
  if (n > fields.size()) return std::unexpected(vr::invalid_length(n, vr::elements_in_sequence(fields.size())));
  return {};
}

template <class T>
json::Status assign(Result<T> got, T& into) {
  into = TRY(std::move(got));
  return {};
}

void write_texts(json::Writer& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) w.comma();
    w.string(v[i]);
  }
  w.end_array();
}

void write_text_map(json::Writer& w, const std::map<std::string, std::string>& m) {
  w.begin_object();
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) w.comma();
    first = false;
    w.key(k);
    w.string(v);
  }
  w.end_object();
}

void note(std::vector<DroppedEntry>& dropped, std::string label, std::string why) {
  dropped.push_back({std::move(label), std::move(why)});
}


// The element's "name" when it is a string.
const std::string* named(const nlohmann::json& element) {
  if (!element.is_object()) return nullptr;
  auto it = element.find("name");
  return it != element.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Environment and header values are kept in clear in the document; a note shows an unnamed entry's JSON,
// so every value of an "env" or "headers" map, and every string member of an object met inside an array
// (the positional forms carry those maps unnamed), is withheld from it.
void scrub_secrets(nlohmann::json& v, bool in_array) {
  if (v.is_object()) {
    for (auto& [k, x] : v.items()) {
      if ((k == "env" || k == "headers") && x.is_object()) {
        for (auto& [hk, hv] : x.items()) hv = "<withheld>";
      } else if (in_array && x.is_string()) {
        x = "<withheld>";
      } else {
        scrub_secrets(x, false);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) scrub_secrets(e, true);
  }
}

// A map of secret-bearing values ("env", "headers"): its refusals never quote a text found there.
Result<std::map<std::string, std::string>> secret_text_map(const nlohmann::json& v) {
  if (v.is_string()) {
    return std::unexpected(vr::refusal(DecodeError::Kind::InvalidType, "invalid type: string (withheld), expected a map"));
  }
  return vr::text_map(v);  // a member value that is not a string is no text that could be quoted
}

}  // namespace

Result<HttpAuthSetting> HttpAuthSetting::from_json(const nlohmann::json& value) {
  auto t = TRY(split_tagged(value, "mode", "internally tagged enum HttpAuthSetting", kAuthNames, true));
  HttpAuthSetting out;
  json::Status st;
  switch (t.index) {
    case 0:
      st = read_body(t, {}, "");  // the keyed form ignores every member; the array form takes none
      break;
    case 1: {
      auto& h = out.v.emplace<Headers>();
      const FieldRead fields[] = {
          {"headers", false, [&](const nlohmann::json& v) { return assign(secret_text_map(v), h.headers); }},
          {"secret_headers", false, [&](const nlohmann::json& v) { return assign(vr::texts(v), h.secret_headers); }},
      };
      st = read_body(t, fields, "");
      break;
    }
    default: {
      auto& o = out.v.emplace<Oauth>();
      const FieldRead fields[] = {
          {"scopes", false, [&](const nlohmann::json& v) { return assign(vr::texts(v), o.scopes); }},
      };
      st = read_body(t, fields, "");
      break;
    }
  }
  TRY(std::move(st));
  return out;
}

Result<McpTransportSetting> McpTransportSetting::from_json(const nlohmann::json& value) {
  auto t = TRY(split_tagged(value, "kind", "internally tagged enum McpTransportSetting", kTransportNames, false));
  McpTransportSetting out;
  json::Status st;
  if (t.index == 0) {
    auto& s = out.v.emplace<Stdio>();
    const FieldRead fields[] = {
        {"command", true, [&](const nlohmann::json& v) { return assign(vr::text(v), s.command); }},
        {"args", false, [&](const nlohmann::json& v) { return assign(vr::texts(v), s.args); }},
        {"env", false, [&](const nlohmann::json& v) { return assign(secret_text_map(v), s.env); }},
        {"secret_env", false, [&](const nlohmann::json& v) { return assign(vr::texts(v), s.secret_env); }},
    };
    st = read_body(t, fields, "struct variant McpTransportSetting::Stdio with 4 elements");
  } else {
    auto& h = out.v.emplace<Http>();
    const FieldRead fields[] = {
        {"url", true, [&](const nlohmann::json& v) { return assign(vr::text(v), h.url); }},
        {"auth", false, [&](const nlohmann::json& v) { return assign(HttpAuthSetting::from_json(v), h.auth); }},
    };
    st = read_body(t, fields, "struct variant McpTransportSetting::Http with 2 elements");
  }
  TRY(std::move(st));
  return out;
}

Result<McpServerSetting> McpServerSetting::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(vr::invalid_type(value, "struct McpServerSetting"));
  McpServerSetting out;
  bool has_name = false;
  bool has_transport = false;
  for (const auto& [k, v] : value.items()) {
    json::Status st;
    if (k == "name") {
      st = assign(vr::text(v), out.name);
      has_name = true;
    } else if (k == "enabled") {
      st = assign(vr::flag(v), out.enabled);
    } else if (k == "transport") {
      st = assign(McpTransportSetting::from_json(v), out.transport);
      has_transport = true;
    } else if (k == "undeferred_roles") {
      st = assign(vr::texts(v), out.undeferred_roles);
    } else {
      out.extra.emplace(k, v);
    }
    TRY(std::move(st));
  }
  if (!has_name) return std::unexpected(vr::missing_field("name"));
  if (!has_transport) return std::unexpected(vr::missing_field("transport"));
  return out;
}

std::string McpServerSettingError::message() const {
  switch (kind) {
    case Kind::InvalidName:
      return "invalid MCP server name `" + name + "`";
    case Kind::DuplicateName:
      return "duplicate MCP server name `" + name + "`";
    case Kind::InvalidTransport:
      return "MCP server `" + name + "` has an invalid transport: " + reason;
  }
  return {};
}

std::string McpServerSettingError::debug() const {
  switch (kind) {
    case Kind::InvalidName:
      return "InvalidName(" + debug_text::quoted(name) + ")";
    case Kind::DuplicateName:
      return "DuplicateName(" + debug_text::quoted(name) + ")";
    case Kind::InvalidTransport:
      return "InvalidTransport { server: " + debug_text::quoted(name) + ", reason: " + debug_text::quoted(reason) + " }";
  }
  return {};
}

namespace mcp_settings {

bool is_valid_server_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  char prev = 0;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok || (c == '_' && prev == '_')) return false;
    prev = c;
  }
  return true;
}

std::expected<void, McpServerSettingError> validate_servers(const std::vector<McpServerSetting>& servers) {
  using K = McpServerSettingError::Kind;
  std::set<std::string_view> seen;
  for (const McpServerSetting& s : servers) {
    if (!is_valid_server_name(s.name)) return std::unexpected(McpServerSettingError{K::InvalidName, s.name, {}});
    if (const auto* stdio = std::get_if<McpTransportSetting::Stdio>(&s.transport.v)) {
      if (unicode_text::trim(stdio->command).empty()) {
        return std::unexpected(McpServerSettingError{K::InvalidTransport, s.name, "stdio command is empty"});
      }
    } else if (unicode_text::trim(std::get<McpTransportSetting::Http>(s.transport.v).url).empty()) {
      return std::unexpected(McpServerSettingError{K::InvalidTransport, s.name, "http url is empty"});
    }
    if (!seen.insert(s.name).second) return std::unexpected(McpServerSettingError{K::DuplicateName, s.name, {}});
  }
  return {};
}

std::string secret_scope(std::string_view name, const std::string* project) {
  if (project == nullptr) return std::string(name);
  return "proj:" + *project + ":" + std::string(name);
}

std::optional<McpServerSetting> read_server_entry(const nlohmann::json& element, const std::string* project,
                                                  std::vector<DroppedEntry>& dropped) {
  auto entry = McpServerSetting::from_json(element);
  if (entry) return std::move(*entry);
  std::string label;
  if (const auto* name = named(element)) {
    label = *name;
  } else {
    nlohmann::json shown = element;
    scrub_secrets(shown, false);
    label = vr::compact(shown);
  }
  if (project != nullptr) label = *project + ": " + label;
  note(dropped, std::move(label), entry.error().detail);
  return std::nullopt;
}

std::vector<McpServerSetting> read_servers(const nlohmann::json* value, std::vector<DroppedEntry>& dropped) {
  std::vector<McpServerSetting> out;
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_array()) {
    note(dropped, vr::compact(*value), "mcp_servers must be a list of servers");
    return out;
  }
  for (const nlohmann::json& e : *value) {
    if (auto s = read_server_entry(e, nullptr, dropped)) out.push_back(std::move(*s));
  }
  return out;
}

ProjectMcpServers read_project_servers(const nlohmann::json* value, std::vector<DroppedEntry>& dropped) {
  ProjectMcpServers out;
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_object()) {
    note(dropped, vr::compact(*value), "project_mcp_servers must be an object of project \u2192 servers");
    return out;
  }
  for (const auto& [key, list] : value->items()) {
    if (!list.is_array()) {
      note(dropped, key + ": " + vr::compact(list), "project entry must be a list of servers");
      continue;
    }
    auto& servers = out[key];
    for (const nlohmann::json& e : list) {
      if (auto s = read_server_entry(e, &key, dropped)) servers.push_back(std::move(*s));
    }
  }
  return out;
}

}  // namespace mcp_settings

}  // namespace corvane::settings

namespace corvane::json {

using settings::HttpAuthSetting;
using settings::McpServerSetting;
using settings::McpTransportSetting;

Status Codec<HttpAuthSetting>::read(Reader& r, HttpAuthSetting& v) { return settings::value_read::read_via_value(r, v); }
Status Codec<McpTransportSetting>::read(Reader& r, McpTransportSetting& v) { return settings::value_read::read_via_value(r, v); }
Status Codec<McpServerSetting>::read(Reader& r, McpServerSetting& v) { return settings::value_read::read_via_value(r, v); }

void Codec<HttpAuthSetting>::write(Writer& w, const HttpAuthSetting& v) {
  w.begin_object();
  w.key("mode");
  if (const auto* h = std::get_if<HttpAuthSetting::Headers>(&v.v)) {
    w.string("headers");
    w.comma();
    w.key("headers");
    settings::write_text_map(w, h->headers);
    w.comma();
    w.key("secret_headers");
    settings::write_texts(w, h->secret_headers);
  } else if (const auto* o = std::get_if<HttpAuthSetting::Oauth>(&v.v)) {
    w.string("oauth");
    w.comma();
    w.key("scopes");
    settings::write_texts(w, o->scopes);
  } else {
    w.string("none");
  }
  w.end_object();
}

void Codec<McpTransportSetting>::write(Writer& w, const McpTransportSetting& v) {
  w.begin_object();
  w.key("kind");
  if (const auto* s = std::get_if<McpTransportSetting::Stdio>(&v.v)) {
    w.string("stdio");
    w.comma();
    w.key("command");
    w.string(s->command);
    w.comma();
    w.key("args");
    settings::write_texts(w, s->args);
    w.comma();
    w.key("env");
    settings::write_text_map(w, s->env);
    w.comma();
    w.key("secret_env");
    settings::write_texts(w, s->secret_env);
  } else {
    const auto& h = std::get<McpTransportSetting::Http>(v.v);
    w.string("http");
    w.comma();
    w.key("url");
    w.string(h.url);
    w.comma();
    w.key("auth");
    Codec<HttpAuthSetting>::write(w, h.auth);
  }
  w.end_object();
}

void Codec<McpServerSetting>::write(Writer& w, const McpServerSetting& v) {
  w.begin_object();
  w.key("name");
  w.string(v.name);
  w.comma();
  w.key("enabled");
  w.boolean(v.enabled);
  w.comma();
  w.key("transport");
  Codec<McpTransportSetting>::write(w, v.transport);
  w.comma();
  w.key("undeferred_roles");
  settings::write_texts(w, v.undeferred_roles);
  for (const auto& [k, x] : v.extra) {
    w.comma();
    w.key(k);
    w.value(x);
  }
  w.end_object();
}

}  // namespace corvane::json

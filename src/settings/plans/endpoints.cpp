#include "settings/plans/endpoints.h"

#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json/roads.h"
#include "base/log/log.h"
#include "net/secret_address.h"
#include "net/url.h"
#include "settings/document/data_dir.h"

namespace corvane::settings {

struct PlanProviderAccess {
  static std::string& auth_base(PlanProvider& p) { return p.auth_base_; }
  static std::optional<std::string>& api_base(PlanProvider& p) { return p.api_base_; }
};

namespace {

constexpr std::string_view LOG_TARGET = "corvane_settings::endpoints";

// An address as the file may give it: one that may carry a secret, without query or fragment; returned
// as written, less its trailing "/" characters.
std::optional<std::string> address_value(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  // Judged as the text will be sent (scheme and "://" as written, no white space or backslash).
  if (!net::may_carry_secret(std::string_view(text))) return std::nullopt;
  auto url = net::Url::parse(text);
  if (!url || url->query() || url->fragment()) return std::nullopt;
  std::string_view rest = text;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return std::string(rest);
}

std::optional<std::string> path_value(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (!text.starts_with('/')) return std::nullopt;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  return text;
}

std::optional<std::string> client_id_value(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  return text;
}

// One or two ports, each 1 to 65535.
std::optional<std::vector<std::uint16_t>> ports_value(const nlohmann::json& value) {
  if (!value.is_array() || value.empty() || value.size() > 2) return std::nullopt;
  std::vector<std::uint16_t> out;
  for (const auto& v : value) {
    if (!v.is_number_unsigned()) return std::nullopt;
    const auto n = v.get<std::uint64_t>();
    if (n == 0 || n > 65535) return std::nullopt;
    out.push_back(static_cast<std::uint16_t>(n));
  }
  return out;
}

std::string origin_of(const net::Url& url) {
  std::string origin(url.scheme());
  origin += "://";
  origin += url.host();
  if (url.port()) origin += ":" + std::to_string(*url.port());
  return origin;
}

// Origins: addresses with no path beyond "/".
std::optional<std::vector<std::string>> origins_value(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : value) {
    auto address = address_value(v);
    if (!address) return std::nullopt;
    auto url = net::Url::parse(*address);
    if (!url || url->path() != "/") return std::nullopt;
    out.push_back(origin_of(*url));
  }
  return out;
}

// One settable key: its name and how a value is taken into the endpoints; false refuses the value.
struct Key {
  std::string_view name;
  std::function<bool(const nlohmann::json&, Endpoints&)> apply;
};

template <class Read, class Store>
Key key(std::string_view name, Read read, Store store) {
  return Key{name, [read, store](const nlohmann::json& v, Endpoints& e) {
               auto parsed = read(v);
               if (!parsed) return false;
               store(e, std::move(*parsed));
               return true;
             }};
}

std::vector<Key> provider_keys(PlanProviderId id) {
  const auto at = [id](Endpoints& e) -> PlanProvider& { return e.providers[static_cast<std::size_t>(id)]; };
  std::vector<Key> keys = {
      key("auth_base", address_value, [at](Endpoints& e, std::string v) { PlanProviderAccess::auth_base(at(e)) = std::move(v); }),
      key("client_id", client_id_value, [at](Endpoints& e, std::string v) { at(e).client_id = std::move(v); }),
      key("chat_path", path_value, [at](Endpoints& e, std::string v) { at(e).chat_path = std::move(v); }),
      key("models_path", path_value, [at](Endpoints& e, std::string v) { at(e).models_path = std::move(v); }),
  };
  const auto path_key = [&](std::string_view name, std::string PlanProvider::*member) {
    keys.push_back(key(name, path_value, [at, member](Endpoints& e, std::string v) { at(e).*member = std::move(v); }));
  };
  if (id != PlanProviderId::MiniMax) {
    keys.push_back(key("api_base", address_value, [at](Endpoints& e, std::string v) { PlanProviderAccess::api_base(at(e)) = std::move(v); }));
  }
  switch (id) {
    case PlanProviderId::ChatGpt:
      path_key("authorize_path", &PlanProvider::authorize_path);
      path_key("code_exchange_path", &PlanProvider::code_exchange_path);
      path_key("revoke_path", &PlanProvider::revoke_path);
      path_key("device_start_path", &PlanProvider::device_start_path);
      path_key("device_poll_path", &PlanProvider::device_poll_path);
      keys.push_back(key("backend_base", address_value,
                         [](Endpoints& e, std::string v) { e.openai_backend_base = std::move(v); }));
      keys.push_back(key("redirect_ports", ports_value,
                         [](Endpoints& e, std::vector<std::uint16_t> v) { e.chatgpt_redirect_ports = std::move(v); }));
      break;
    case PlanProviderId::Xai:
      keys.push_back(key("device_path", path_value, [at](Endpoints& e, std::string v) { at(e).flow.device_path = std::move(v); }));
      keys.push_back(key("token_path", path_value, [at](Endpoints& e, std::string v) { at(e).flow.token_path = std::move(v); }));
      path_key("authorize_path", &PlanProvider::authorize_path);
      path_key("code_exchange_path", &PlanProvider::code_exchange_path);
      keys.push_back(key("chat_base", address_value, [](Endpoints& e, std::string v) { e.xai_chat_base = std::move(v); }));
      keys.push_back(key("redirect_ports", ports_value,
                         [](Endpoints& e, std::vector<std::uint16_t> v) { e.xai_redirect_ports = std::move(v); }));
      keys.push_back(key("cors_origins", origins_value,
                         [](Endpoints& e, std::vector<std::string> v) { e.xai_cors_origins = std::move(v); }));
      break;
    case PlanProviderId::Kimi:
      keys.push_back(key("device_path", path_value, [at](Endpoints& e, std::string v) { at(e).flow.device_path = std::move(v); }));
      keys.push_back(key("token_path", path_value, [at](Endpoints& e, std::string v) { at(e).flow.token_path = std::move(v); }));
      break;
    case PlanProviderId::MiniMax:
      path_key("device_start_path", &PlanProvider::device_start_path);
      path_key("device_poll_path", &PlanProvider::device_poll_path);
      keys.push_back(key("api_origin", address_value, [](Endpoints& e, std::string v) { e.minimax_api_origin = std::move(v); }));
      break;
  }
  return keys;
}

void warn_key(std::string_view key, std::string_view what) {
  log::warn(LOG_TARGET, what, {{"key", key}});
}

void apply_keys(const nlohmann::json& object, const std::vector<Key>& keys, std::string_view prefix, Endpoints& out) {
  for (const auto& [name, value] : object.items()) {
    const std::string full = std::string(prefix) + name;
    const Key* found = nullptr;
    for (const auto& k : keys) {
      if (k.name == name) found = &k;
    }
    if (!found) {
      warn_key(full, "endpoints.json names a key Brisklode does not know; it is ignored");
    } else if (!found->apply(value, out)) {
      warn_key(full, "endpoints.json gives a value Brisklode cannot use; the built-in one stays");
    }
  }
}

void apply_file(const nlohmann::json& root, Endpoints& out) {
  constexpr PlanProviderId PLANS[] = {PlanProviderId::ChatGpt, PlanProviderId::Xai, PlanProviderId::Kimi,
                                      PlanProviderId::MiniMax};
  const std::vector<Key> top = {
      key("openrouter_api_base", address_value, [](Endpoints& e, std::string v) { e.openrouter_api_base = std::move(v); }),
      key("account_base", address_value, [](Endpoints& e, std::string v) { e.account_base = std::move(v); }),
  };
  for (const auto& [name, value] : root.items()) {
    const PlanProviderId* plan = nullptr;
    for (const auto& p : PLANS) {
      if (out.provider(p).id == name) plan = &p;
    }
    if (plan == nullptr) {
      nlohmann::json single = nlohmann::json::object();
      single[name] = value;
      apply_keys(single, top, "", out);
      continue;
    }
    if (!value.is_object()) {
      warn_key(name, "endpoints.json gives a value Brisklode cannot use; the built-in one stays");
      continue;
    }
    apply_keys(value, provider_keys(*plan), name + ".", out);
  }
}

}  // namespace

Endpoints Endpoints::built_in() {
  Endpoints e;
  for (std::size_t i = 0; i < e.providers.size(); ++i) e.providers[i] = built_in_plan_provider(static_cast<PlanProviderId>(i));
  e.minimax_api_origin = "https://api.minimax.io";
  e.openrouter_api_base = "https://openrouter.ai/api/v1";
  e.account_base = "https://brisklode.supabase.co";
  e.chatgpt_redirect_ports = {1455, 1457};
  e.xai_redirect_ports = {56121};
  return e;
}

Endpoints Endpoints::from_text(std::string_view text) {
  Endpoints e = built_in();
  auto root = json::parse_document(text);
  if (!root || !root->is_object()) {
    log::warn(LOG_TARGET, "endpoints.json could not be read as a JSON object; every address stays built in",
              {{"error", root ? std::string("not an object") : root.error().message()}});
    return e;
  }
  apply_file(*root, e);
  return e;
}

Endpoints Endpoints::load(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) return built_in();
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    log::warn(LOG_TARGET, "endpoints.json could not be read; every address stays built in",
              {{"path", file.string()}});
    return built_in();
  }
  return from_text(text.str());
}

const Endpoints& Endpoints::process() {
  static const Endpoints instance = [] {
    auto dir = data_dir::resolve();
    return dir ? load(*dir / ENDPOINTS_FILE) : built_in();
  }();
  return instance;
}

std::vector<std::string> Endpoints::xai_allowed_origins() const {
  if (!xai_cors_origins.empty()) return xai_cors_origins;
  const std::string base = provider(PlanProviderId::Xai).auth_base();
  if (base.empty()) return {};
  auto url = net::Url::parse(base);
  if (!url) return {};
  return {origin_of(*url)};
}

namespace plan_sign_in {

std::expected<void, PlanAuthError> require_configured(const PlanProvider& provider) {
  std::string_view missing;
  if (provider.auth_base().empty()) {
    missing = ".auth_base";
  } else if (provider.client_id.empty()) {
    missing = ".client_id";
  } else {
    return {};
  }
  return std::unexpected(PlanAuthError::with_text(
      PlanAuthError::Kind::NotCompleted, std::string(provider.display_name) + " sign-in is not configured: set " +
                                             std::string(provider.id) + std::string(missing) + " in endpoints.json"));
}

std::optional<std::string> browser_connect_refusal(const PlanProvider& provider) {
  if (provider.allows_browser_sign_in()) return std::nullopt;
  return std::string(provider.display_name) + " sign-in uses the device code — there is no browser flow";
}

}  // namespace plan_sign_in
}  // namespace corvane::settings

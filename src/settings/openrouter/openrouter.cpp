#include "settings/openrouter/openrouter.h"

#include "base/ascii.h"
#include "settings/plans/endpoints.h"

#include <cctype>

namespace corvane::settings::openrouter {

namespace {
constexpr std::string_view kHost = "openrouter.ai";

}  // namespace

std::string api_base() { return Endpoints::process().openrouter_api_base; }

std::string site_base(std::string_view api_base) {
  constexpr std::string_view kSuffix = "/api/v1";
  if (api_base.ends_with(kSuffix)) api_base.remove_suffix(kSuffix.size());
  return std::string(api_base);
}

bool key_may_go_to(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || !ascii::iequals(url.substr(0, kScheme.size()), kScheme)) return false;
  url.remove_prefix(kScheme.size());
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (port != "443") return false;
    host = authority.substr(0, colon);
  }
  return ascii::iequals(host, kHost);
}

}  // namespace corvane::settings::openrouter

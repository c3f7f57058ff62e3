#pragma once
// Where OpenRouter lives, and where its key may be sent.
#include <string>
#include <string_view>

namespace corvane::settings::openrouter {

// The API root: endpoints.json's openrouter_api_base, built in "https://openrouter.ai/api/v1".
std::string api_base();

// `api_base` without a trailing "/api/v1" (exactly those seven characters), else unchanged: the web
// site that serves the public model pages.
std::string site_base(std::string_view api_base);

// Whether the OpenRouter key may travel with a request to `url`: only over https to the OpenRouter host
// itself (any letter case, port 443 or none, no user information). A router configured with another
// base address still gets its requests, without the key.
bool key_may_go_to(std::string_view url);

}  // namespace corvane::settings::openrouter

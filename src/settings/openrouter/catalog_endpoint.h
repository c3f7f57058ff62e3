#pragma once
// One provider endpoint of an OpenRouter model, as read from the model's endpoints reply, and its JSON
// form for the interface.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "settings/openrouter/endpoints_error.h"

namespace corvane::json {
struct RecordDesc;
}

namespace corvane::settings {

// A provider's data handling as its model page states it. JSON {"training", "retains_prompts"}.
struct DataPolicy {
  bool training = false;
  bool retains_prompts = false;
  bool operator==(const DataPolicy&) const = default;
  static const json::RecordDesc& json_record();
};

// JSON: "tag", "provider_name", "context_length", "supports_tools", "supports_reasoning",
// "pricing_prompt", "pricing_completion", "max_completion_tokens", "data_policy", every member always
// written (absent values as null), no white space.
struct CatalogEndpoint {
  std::string tag;            // the routable tag a binding names as its upstream
  std::string provider_name;  // display name
  std::uint64_t context_length = 0;
  bool supports_tools = false;
  bool supports_reasoning = false;
  std::optional<double> pricing_prompt;
  std::optional<double> pricing_completion;
  std::optional<std::uint64_t> max_completion_tokens;
  std::optional<DataPolicy> data_policy;  // none: unknown (never in the reply; see data_policy.h)

  // Appends the compact form to `out`.
  void write_json(std::string& out) const;
  void to_json_value(nlohmann::json& out) const;
};

using EndpointList = std::vector<CatalogEndpoint>;
using SharedEndpointList = std::shared_ptr<const EndpointList>;

namespace endpoints {

inline constexpr std::size_t kMaxEndpoints = 256;

// Decodes a 2xx endpoints body: Parse with the reader's message when it does not decode, or with
// "catalog returned N endpoints, exceeding the 256 cap" past the cap; else the rows in reply order,
// with no data policy.
std::expected<EndpointList, EndpointsError> parse_response(std::string_view body);

// The reply of the endpoint listing command: "[", the entries separated by ",", "]".
std::string write_entries(const EndpointList& rows);
// The same as an in-memory value (members in key order, as such values keep them).
void entries_value(const EndpointList& rows, nlohmann::json& out);

}  // namespace endpoints
}  // namespace corvane::settings

#pragma once
// The web search a session's tool context may carry: one operation, answered through the session's
// model router (RouterWebSearch in core/router_model_port.h). The WebSearch tool is its only caller.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

namespace corvane::core {

// One page found, in ranked order.
struct WebSearchHit {
  std::string url;  // never empty
  std::string title;
  std::string snippet;
  friend bool operator==(const WebSearchHit&, const WebSearchHit&) = default;
};

// A failed search: the failure's own text, without any prefix.
struct WebSearchError {
  std::string detail;
  friend bool operator==(const WebSearchError&, const WebSearchError&) = default;
};

class WebSearchCapability {
 public:
  virtual ~WebSearchCapability() = default;
  // The hits for `query`, best first. Safe to call from any number of tasks at once.
  virtual asio::awaitable<std::expected<std::vector<WebSearchHit>, WebSearchError>> search(std::string query) const = 0;
};

}  // namespace corvane::core

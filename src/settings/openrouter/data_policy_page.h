#pragma once
// OpenRouter's public model pages: the fetch (with a browser's user agent, no key) and the reading of
// the JSON fragments the page embeds as escaped text.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "settings/openrouter/endpoints_error.h"

namespace corvane::settings::data_policy {

// The one browser User-Agent, kept beside the client profiles.
using net::http_client::kBrowserUserAgent;
inline constexpr std::size_t kPageCap = 4 * 1024 * 1024;

// GET "<site>/<slug>" (no percent-encoding) with only the browser User-Agent. A status outside 200-299
// is Http with that status and an empty body (the body is not read); transport and body failures are
// Network. The page is read up to 4 MiB.
asio::awaitable<std::expected<std::string, EndpointsError>> fetch_model_page(std::string site, std::string slug);

// The page data is JSON written inside a script's string: every "\\" pair becomes one "\", then every
// "\"" becomes a bare quote, in two passes over the whole text in that order.
std::string unescape_page(std::string_view page);

// The balanced object that begins at the first "{" at or after `pos`, braces inside strings not
// counted (a backslash escapes the character after it), both braces included; none when there is no
// "{" or the text ends first. One scan from that brace: linear in what it passes.
std::optional<std::string_view> object_after(std::string_view text, std::size_t pos);

// object_after for many positions of one text in linear time overall: each object's end is found once
// from a table built in one backward pass over the text from `from` on (four bytes per byte of text), so
// nested or repeated objects are never scanned again. Answers exactly as object_after does; positions
// asked for in ascending order cost linear time in all.
class ObjectFinder {
 public:
  ObjectFinder(std::string_view text, std::size_t from);
  std::optional<std::string_view> object_after(std::size_t pos) const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  std::string_view text_;
  std::size_t from_;
  // For each position i >= from_: where the object whose content starts at i closes (depth 1, outside a
  // string), or kNone.
  std::vector<std::uint32_t> close_;
  // The last "{" search: brace_ is the first "{" at or after searched_from_ (the text's size when there
  // is none); nothing searched yet while searched_from_ is npos.
  mutable std::size_t searched_from_ = std::string_view::npos;
  mutable std::size_t brace_ = 0;
};

}  // namespace corvane::settings::data_policy

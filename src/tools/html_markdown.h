#pragma once
// HTML to Markdown for WebFetch, on gumbo: headings, paragraphs, emphasis, links, images, lists, code
// and preformatted blocks, quotes, tables, line breaks and rules. The elements script, style, noscript,
// template, svg, iframe, object, embed and canvas are dropped with everything inside them. Nothing is
// ever loaded: links and images only become Markdown text.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::tools::html_markdown {

// The nesting of elements past which a page is not converted: the parser's work grows with the square
// of the depth, so a page of nothing but opening tags would hold a thread for hours.
inline constexpr int kMaxDepth = 512;

// The Markdown of `html` (any bytes; invalid UTF-8 is the parser's to replace), or nullopt when the page
// is not converted (nested deeper than kMaxDepth, or the parser failed).
std::optional<std::string> convert(std::string_view html);

}  // namespace corvane::tools::html_markdown

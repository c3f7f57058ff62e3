#include "tools/html_markdown.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "base/ascii.h"

namespace corvane::tools::html_markdown {

namespace {

// ---- the nesting bound, checked on the raw text before the parser sees it ---------------------------

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Elements that never hold anything, or whose end tag the parser supplies itself when a sibling starts:
// neither deepens a page however many of them there are.
constexpr std::array<std::string_view, 32> kFlat = {
    "area", "base",     "br",    "col",   "embed", "hr",    "img",      "input", "link",    "meta", "param",
    "source", "track",  "wbr",   "p",     "li",    "dt",    "dd",       "option", "optgroup", "tr",  "td",
    "th",   "thead",    "tbody", "tfoot", "rb",    "rt",    "rp",       "colgroup", "caption", "html"};
// Their text is not markup: a tag inside a script's string is not an element.
constexpr std::array<std::string_view, 5> kRawText = {"script", "style", "textarea", "title", "xmp"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// An estimate of how deep the parser's stack of open elements grows: every start tag of an element that
// can nest opens a level, its end tag closes one. Errs on the deep side only for pages that leave such
// elements open, which is what makes the parser slow.
int nesting_estimate(std::string_view html) {
  int depth = 0;
  int deepest = 0;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    ++i;
    if (html.substr(i, 3) == "!--") {
      const auto end = html.find("-->", i + 3);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    const bool closing = i < html.size() && html[i] == '/';
    if (closing) ++i;
    const std::size_t start = i;
    while (i < html.size() && is_name_char(html[i])) ++i;
    if (i == start) continue;
    const std::string name = ascii::to_lower(html.substr(start, i - start));
    if (listed(kFlat, name)) continue;
    if (closing) {
      depth = std::max(0, depth - 1);
      continue;
    }
    deepest = std::max(deepest, ++depth);
    if (listed(kRawText, name)) {
      // Skip to the matching end tag (compared without case).
      std::size_t j = i;
      for (;;) {
        j = html.find("</", j);
        if (j == std::string_view::npos) return deepest;
        if (ascii::iequals(html.substr(j + 2, name.size()), name)) break;
        j += 2;
      }
      i = j;
    }
  }
  return deepest;
}

// ---- the rendering -------------------------------------------------------------------------------

constexpr std::array<GumboTag, 9> kDropped = {GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE,  GUMBO_TAG_NOSCRIPT,
                                              GUMBO_TAG_TEMPLATE, GUMBO_TAG_SVG, GUMBO_TAG_IFRAME,
                                              GUMBO_TAG_OBJECT, GUMBO_TAG_EMBED,  GUMBO_TAG_CANVAS};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view attribute(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a != nullptr ? std::string_view(a->value) : std::string_view();
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Every text below `node`, as it stands (for preformatted blocks and code).
void raw_text(const GumboNode* node, std::string& out) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
    out += node->v.text.text;
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT) return;
  if (node->v.element.tag == GUMBO_TAG_BR) {
    out += '\n';
    return;
  }
  const GumboVector& kids = node->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) raw_text(static_cast<const GumboNode*>(kids.data[i]), out);
}

// Markdown blocks, joined by `separator`, with the inline run being built.
class Writer {
 public:
  explicit Writer(std::string separator = "\n\n") : separator_(std::move(separator)) {}

  void text(std::string_view s) {
    for (char c : s) {
      if (is_space(c)) {
        if (!line_.empty() && line_.back() != ' ') line_ += ' ';
      } else {
        line_ += c;
      }
    }
  }
  // Inline Markdown made elsewhere; a leading space is dropped where the run already has one.
  void markup(std::string_view s) {
    if (!s.empty() && s.front() == ' ' && (line_.empty() || line_.back() == ' ')) s.remove_prefix(1);
    line_ += s;
  }
  void hard_break() {
    while (!line_.empty() && line_.back() == ' ') line_.pop_back();
    if (!line_.empty()) line_ += '\n';
  }
  void end_run() {
    std::string run = trim(line_);
    line_.clear();
    if (!run.empty()) block(std::move(run));
  }
  void block(std::string b) {
    end_run_if_any();
    if (b.empty()) return;
    if (!out_.empty()) out_ += separator_;
    out_ += b;
  }
  // Everything written, the open run included.
  std::string finish() && {
    end_run();
    return std::move(out_);
  }
  // The inline run as it stands, its spaces at either end reduced to one (kept for the caller's joins).
  std::string inline_finish() && {
    std::string all = out_;
    if (!line_.empty()) {
      if (!all.empty()) all += ' ';
      all += line_;
    }
    for (char& c : all)
      if (c == '\n') c = ' ';
    return all;
  }

 private:
  void end_run_if_any() {
    if (!trim(line_).empty()) {
      std::string run = trim(line_);
      line_.clear();
      if (!out_.empty()) out_ += separator_;
      out_ += run;
    }
    line_.clear();
  }

  std::string separator_;
  std::string out_;
  std::string line_;
};

std::string prefix_lines(std::string_view text, std::string_view first, std::string_view rest) {
  std::string out;
  bool at_start = true;
  bool first_line = true;
  for (char c : text) {
    if (at_start) {
      out += first_line ? first : rest;
      at_start = false;
    }
    out += c;
    if (c == '\n') {
      at_start = true;
      first_line = false;
    }
  }
  return out;
}

class Renderer {
 public:
  bool failed() const { return failed_; }

  void children(const GumboNode* node, Writer& w, int depth) {
    const GumboVector* kids = nullptr;
    if (node->type == GUMBO_NODE_DOCUMENT) kids = &node->v.document.children;
    if (node->type == GUMBO_NODE_ELEMENT) kids = &node->v.element.children;
    if (kids == nullptr) return;
    for (unsigned i = 0; i < kids->length && !failed_; ++i) this->node(static_cast<const GumboNode*>(kids->data[i]), w, depth);
  }

 private:
  void node(const GumboNode* n, Writer& w, int depth) {
    if (depth > kMaxDepth * 2) {
      failed_ = true;
      return;
    }
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        w.text(n->v.text.text);
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        element(n, w, depth + 1);
        return;
      default:
        return;  // comments, the document node
    }
  }

  // The children rendered as one inline text, with a space at either end when the source had one.
  std::string inline_of(const GumboNode* n, int depth) {
    Writer sub;
    children(n, sub, depth);
    return std::move(sub).inline_finish();
  }

  void wrap(const GumboNode* n, Writer& w, int depth, std::string_view open, std::string_view close) {
    std::string inner = inline_of(n, depth);
    const bool lead = !inner.empty() && inner.front() == ' ';
    const bool trail = !inner.empty() && inner.back() == ' ';
    std::string core = trim(inner);
    if (core.empty()) {
      if (lead || trail) w.markup(" ");
      return;
    }
    w.markup(std::string(lead ? " " : "") + std::string(open) + core + std::string(close) + (trail ? " " : ""));
  }

  std::string blocks_of(const GumboNode* n, int depth, std::string separator = "\n\n") {
    Writer sub(std::move(separator));
    children(n, sub, depth);
    return std::move(sub).finish();
  }

  void list(const GumboNode* n, Writer& w, int depth, bool ordered) {
    std::vector<std::string> items;
    const GumboVector& kids = n->v.element.children;
    int number = 0;
    for (unsigned i = 0; i < kids.length && !failed_; ++i) {
      const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
      if (kid->type != GUMBO_NODE_ELEMENT) continue;
      if (kid->v.element.tag != GUMBO_TAG_LI) {
        // A nested list written straight inside a list belongs to the item before it.
        std::string nested = blocks_of(kid, depth + 1, "\n");
        if (nested.empty()) continue;
        if (items.empty()) items.emplace_back();
        items.back() += (items.back().empty() ? "" : "\n") + prefix_lines(nested, "  ", "  ");
        continue;
      }
      const std::string marker = ordered ? std::to_string(++number) + ". " : "- ";
      const std::string body = blocks_of(kid, depth + 1, "\n");
      items.push_back(prefix_lines(body.empty() ? std::string(" ") : body, marker, std::string(marker.size(), ' ')));
    }
    std::string all;
    for (const auto& item : items) {
      if (!all.empty()) all += '\n';
      all += item;
    }
    w.block(std::move(all));
  }

  void table(const GumboNode* n, Writer& w, int depth) {
    std::vector<std::vector<std::string>> rows;
    collect_rows(n, rows, depth);
    if (rows.empty()) return;
    std::size_t columns = 0;
    for (const auto& r : rows) columns = std::max(columns, r.size());
    if (columns == 0) return;
    std::string out;
    auto row_text = [&](const std::vector<std::string>& cells) {
      std::string line = "|";
      for (std::size_t c = 0; c < columns; ++c) line += " " + (c < cells.size() ? cells[c] : std::string()) + " |";
      return line;
    };
    out += row_text(rows[0]) + "\n|";
    for (std::size_t c = 0; c < columns; ++c) out += " --- |";
    for (std::size_t r = 1; r < rows.size(); ++r) out += "\n" + row_text(rows[r]);
    w.block(std::move(out));
  }

  void collect_rows(const GumboNode* n, std::vector<std::vector<std::string>>& rows, int depth) {
    if (depth > kMaxDepth * 2) {
      failed_ = true;
      return;
    }
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
      if (kid->type != GUMBO_NODE_ELEMENT) continue;
      const GumboTag tag = kid->v.element.tag;
      if (tag == GUMBO_TAG_TR) {
        std::vector<std::string> cells;
        const GumboVector& tds = kid->v.element.children;
        for (unsigned k = 0; k < tds.length; ++k) {
          const auto* td = static_cast<const GumboNode*>(tds.data[k]);
          if (td->type != GUMBO_NODE_ELEMENT) continue;
          if (td->v.element.tag != GUMBO_TAG_TD && td->v.element.tag != GUMBO_TAG_TH) continue;
          std::string cell = trim(inline_of(td, depth + 2));
          std::string escaped;
          for (char c : cell) {
            if (c == '|') escaped += '\\';
            escaped += c;
          }
          cells.push_back(std::move(escaped));
        }
        rows.push_back(std::move(cells));
      } else if (tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT) {
        collect_rows(kid, rows, depth + 1);
      }
    }
  }

  void element(const GumboNode* n, Writer& w, int depth) {
    const GumboElement& e = n->v.element;
    if (std::find(kDropped.begin(), kDropped.end(), e.tag) != kDropped.end()) return;
    switch (e.tag) {
      case GUMBO_TAG_HEAD: {
        // Of the head only the title is text a reader sees.
        for (unsigned i = 0; i < e.children.length; ++i) {
          const auto* kid = static_cast<const GumboNode*>(e.children.data[i]);
          if (kid->type == GUMBO_NODE_ELEMENT && kid->v.element.tag == GUMBO_TAG_TITLE) {
            std::string title = trim(inline_of(kid, depth));
            if (!title.empty()) w.block(std::move(title));
          }
        }
        return;
      }
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: {
        std::string title = trim(inline_of(n, depth));
        w.end_run();
        if (!title.empty()) w.block(std::string(static_cast<std::size_t>(e.tag - GUMBO_TAG_H1 + 1), '#') + " " + title);
        return;
      }
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I:
        return wrap(n, w, depth, "*", "*");
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B:
        return wrap(n, w, depth, "**", "**");
      case GUMBO_TAG_S:
      case GUMBO_TAG_STRIKE:
        return wrap(n, w, depth, "~~", "~~");
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_KBD:
      case GUMBO_TAG_SAMP:
      case GUMBO_TAG_TT: {
        std::string code;
        raw_text(n, code);
        std::string flat;
        for (char c : code) flat += is_space(c) ? ' ' : c;
        flat = trim(flat);
        if (!flat.empty()) w.markup(flat.find('`') == std::string::npos ? "`" + flat + "`" : "`` " + flat + " ``");
        return;
      }
      case GUMBO_TAG_A: {
        const std::string_view href = attribute(e, "href");
        if (href.empty()) return children(n, w, depth);
        return wrap(n, w, depth, "[", "](" + std::string(href) + ")");
      }
      case GUMBO_TAG_IMG: {
        const std::string_view src = attribute(e, "src");
        if (src.empty()) return;
        w.markup("![" + std::string(attribute(e, "alt")) + "](" + std::string(src) + ")");
        return;
      }
      case GUMBO_TAG_BR:
        return w.hard_break();
      case GUMBO_TAG_HR:
        w.end_run();
        return w.block("---");
      case GUMBO_TAG_PRE: {
        std::string code;
        raw_text(n, code);
        if (!code.empty() && code.front() == '\n') code.erase(0, 1);
        while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
        w.end_run();
        return w.block("```\n" + code + "\n```");
      }
      case GUMBO_TAG_BLOCKQUOTE: {
        std::string inner = blocks_of(n, depth);
        w.end_run();
        if (inner.empty()) return;
        std::string quoted;
        std::size_t start = 0;
        while (start <= inner.size()) {
          const std::size_t end = std::min(inner.find('\n', start), inner.size());
          std::string_view line(inner.data() + start, end - start);
          if (!quoted.empty()) quoted += '\n';
          quoted += line.empty() ? std::string(">") : "> " + std::string(line);
          start = end + 1;
        }
        return w.block(std::move(quoted));
      }
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
      case GUMBO_TAG_MENU:
        w.end_run();
        return list(n, w, depth, e.tag == GUMBO_TAG_OL);
      case GUMBO_TAG_TABLE:
        w.end_run();
        return table(n, w, depth);
      case GUMBO_TAG_P:
      case GUMBO_TAG_DIV:
      case GUMBO_TAG_SECTION:
      case GUMBO_TAG_ARTICLE:
      case GUMBO_TAG_MAIN:
      case GUMBO_TAG_HEADER:
      case GUMBO_TAG_FOOTER:
      case GUMBO_TAG_NAV:
      case GUMBO_TAG_ASIDE:
      case GUMBO_TAG_FIGURE:
      case GUMBO_TAG_FIGCAPTION:
      case GUMBO_TAG_ADDRESS:
      case GUMBO_TAG_DL:
      case GUMBO_TAG_DT:
      case GUMBO_TAG_DD:
      case GUMBO_TAG_FORM:
      case GUMBO_TAG_FIELDSET:
      case GUMBO_TAG_DETAILS:
      case GUMBO_TAG_SUMMARY:
      case GUMBO_TAG_CENTER:
      case GUMBO_TAG_LI:
      case GUMBO_TAG_BODY:
      case GUMBO_TAG_HTML:
        w.end_run();
        children(n, w, depth);
        w.end_run();
        return;
      default:
        return children(n, w, depth);
    }
  }

  bool failed_ = false;
};

struct OutputFree {
  void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
};

}  // namespace

std::optional<std::string> convert(std::string_view html) {
  if (nesting_estimate(html) > kMaxDepth) return std::nullopt;
  std::unique_ptr<GumboOutput, OutputFree> output(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
  if (!output || output->document == nullptr) return std::nullopt;
  Renderer renderer;
  Writer w;
  renderer.children(output->document, w, 0);
  if (renderer.failed()) return std::nullopt;
  return std::move(w).finish();
}

}  // namespace corvane::tools::html_markdown

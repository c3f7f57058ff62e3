#include "tools/edit_matcher.h"

#include <algorithm>

#include "base/utf8.h"

namespace corvane::tools::matcher {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

MatchError error(MatchError::Kind kind, std::size_t count = 0) { return MatchError{kind, count}; }

char32_t fold_char(char32_t c) {
  if (c == 0x00A0 || (c >= 0x2002 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000) return U' ';
  if ((c >= 0x2010 && c <= 0x2015) || c == 0x2212) return U'-';
  if (c >= 0x2018 && c <= 0x201B) return U'\'';
  if (c >= 0x201C && c <= 0x201F) return U'"';
  return c;
}

// The length of the character starting at `i` (1 for a byte that starts none, which valid text lacks).
std::size_t char_len(std::string_view s, std::size_t i) {
  const auto seq = utf8::decode_at(s, i);
  return seq.length ? seq.length : 1;
}

bool window_matches(std::span<const std::string_view> c, std::span<const std::string_view> o, std::size_t at,
                    MatchTier tier) {
  for (std::size_t j = 0; j < o.size(); ++j)
    if (!lines_equal(c[at + j], o[j], tier)) return false;
  return true;
}

}  // namespace

std::string MatchError::message() const {
  switch (kind) {
    case Kind::Identical: return "old_string and new_string are identical — no change to apply.";
    case Kind::EmptyOld: return "old_string is empty. Use the Write tool to create or replace a whole file.";
    case Kind::NotFound:
      return "old_string not found. It must match the file exactly, including whitespace and indentation.";
    case Kind::Ambiguous:
      return "old_string is not unique (" + std::to_string(count) +
             " matches). Add surrounding context to identify a single occurrence, or set replace_all to replace "
             "every one.";
  }
  return {};
}

std::string normalize_line_endings(std::string_view s, bool crlf) {
  std::string out;
  out.reserve(s.size() + (crlf ? s.size() / 16 : 0));
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;  // its LF follows
    if (s[i] == '\n' && crlf) out += '\r';
    out += s[i];
  }
  return out;
}

MatchResult replace_exact(std::string_view text, std::string_view old_s, std::string_view new_s, bool replace_all) {
  if (old_s.empty()) return std::unexpected(error(MatchError::Kind::EmptyOld));
  if (old_s == new_s) return std::unexpected(error(MatchError::Kind::Identical));
  std::size_t overlapping = 0;
  std::size_t first = std::string_view::npos;
  for (std::size_t p = text.find(old_s); p != std::string_view::npos; p = text.find(old_s, p + char_len(text, p))) {
    if (first == std::string_view::npos) first = p;
    ++overlapping;
  }
  if (overlapping == 0) return std::unexpected(error(MatchError::Kind::NotFound));
  if (!replace_all) {
    if (overlapping > 1) return std::unexpected(error(MatchError::Kind::Ambiguous, overlapping));
    std::string out;
    out.reserve(text.size() - old_s.size() + new_s.size());
    out.append(text.substr(0, first)).append(new_s).append(text.substr(first + old_s.size()));
    return MatchOutcome{std::move(out), 1, MatchTier::Exact};
  }
  std::string out;
  std::size_t count = 0;
  std::size_t from = 0;
  for (std::size_t p = text.find(old_s); p != std::string_view::npos; p = text.find(old_s, from)) {
    out.append(text.substr(from, p - from)).append(new_s);
    from = p + old_s.size();
    ++count;
  }
  out.append(text.substr(from));
  return MatchOutcome{std::move(out), count, MatchTier::Exact};
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

std::string_view trim_trailing(std::string_view line) {
  std::size_t end = 0;  // just past the last character that is not white space
  for (std::size_t i = 0; i < line.size();) {
    const auto seq = utf8::decode_at(line, i);
    const std::size_t len = seq.length ? seq.length : seq.bad;
    if (!seq.length || !utf8::is_white_space(seq.code_point)) end = i + len;
    i += len;
  }
  return line.substr(0, end);
}

std::string fold_typography(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto seq = utf8::decode_at(text, i);
    if (!seq.length) {  // kept byte for byte: folding never repairs text
      out.append(text.substr(i, seq.bad));
      i += seq.bad;
      continue;
    }
    const char32_t folded = fold_char(seq.code_point);
    if (folded == seq.code_point) {
      out.append(text.substr(i, seq.length));
    } else {
      out += static_cast<char>(folded);
    }
    i += seq.length;
  }
  return out;
}

std::string fold_and_trim(std::string_view line) {
  std::string folded = fold_typography(line);
  folded.resize(trim_trailing(folded).size());
  return folded;
}

bool lines_equal(std::string_view a, std::string_view b, MatchTier tier) {
  switch (tier) {
    case MatchTier::Exact: return a == b;
    case MatchTier::TrailingWhitespace: return trim_trailing(a) == trim_trailing(b);
    case MatchTier::Typography: return fold_and_trim(a) == fold_and_trim(b);
  }
  return false;
}

std::vector<std::size_t> matching_windows(std::span<const std::string_view> c, std::span<const std::string_view> o,
                                          MatchTier tier) {
  std::vector<std::size_t> starts;
  if (o.empty() || o.size() > c.size()) return starts;
  if (tier != MatchTier::Typography) {
    for (std::size_t i = 0; i + o.size() <= c.size(); ++i)
      if (window_matches(c, o, i, tier)) starts.push_back(i);
    return starts;
  }
  // Folding allocates: fold every line once instead of once per comparison.
  std::vector<std::string> fc, fo;
  fc.reserve(c.size());
  fo.reserve(o.size());
  for (auto l : c) fc.push_back(fold_and_trim(l));
  for (auto l : o) fo.push_back(fold_and_trim(l));
  for (std::size_t i = 0; i + o.size() <= c.size(); ++i) {
    bool all = true;
    for (std::size_t j = 0; j < o.size() && all; ++j) all = fc[i + j] == fo[j];
    if (all) starts.push_back(i);
  }
  return starts;
}

MatchOutcome splice_lines(std::span<const std::string_view> c, std::vector<std::size_t> starts, std::size_t m,
                          std::span<const std::string_view> n, MatchTier tier) {
  std::sort(starts.begin(), starts.end());
  const std::size_t count = starts.size();
  std::string out;
  std::size_t next = 0;  // the next start to splice
  bool first = true;
  auto put = [&](std::string_view line) {
    if (!first) out += '\n';
    out.append(line);
    first = false;
  };
  for (std::size_t i = 0; i < c.size();) {
    if (next < starts.size() && starts[next] == i) {
      for (std::size_t k = 0; k < n.size(); ++k) {
        put(n[k]);
        // The window's last line ended with CR LF: the line taking its place keeps that ending, or the
        // file would come back with one bare LF among its CR LFs.
        if (k + 1 == n.size() && m > 0 && i + m <= c.size() && c[i + m - 1].ends_with('\r') && !n[k].ends_with('\r'))
          out += '\r';
      }
      i += m;
      ++next;
      continue;
    }
    put(c[i]);
    ++i;
  }
  return MatchOutcome{std::move(out), count, tier};
}

MatchResult match_lines(std::span<const std::string_view> c, std::span<const std::string_view> o,
                        std::span<const std::string_view> n, bool replace_all) {
  if (o.empty() || o.size() > c.size()) return std::unexpected(error(MatchError::Kind::NotFound));
  MatchTier tier = MatchTier::TrailingWhitespace;
  auto windows = matching_windows(c, o, tier);
  if (windows.empty()) {
    tier = MatchTier::Typography;
    windows = matching_windows(c, o, tier);
  }
  if (windows.empty()) return std::unexpected(error(MatchError::Kind::NotFound));
  if (replace_all) {
    // The matching windows, taken left to right without overlap.
    std::vector<std::size_t> chosen;
    std::size_t after = 0;
    for (std::size_t w : windows) {
      if (w < after) continue;
      chosen.push_back(w);
      after = w + o.size();
    }
    return splice_lines(c, std::move(chosen), o.size(), n, tier);
  }
  if (windows.size() != 1) return std::unexpected(error(MatchError::Kind::Ambiguous, windows.size()));
  return splice_lines(c, std::move(windows), o.size(), n, tier);
}

MatchResult apply_edit(std::string_view text, std::string_view old_string, std::string_view new_string,
                       bool replace_all) {
  const bool bom = text.starts_with(kBom);
  if (bom) text.remove_prefix(kBom.size());
  const bool crlf = text.find("\r\n") != std::string_view::npos;
  const std::string old_n = normalize_line_endings(old_string, crlf);
  const std::string new_n = normalize_line_endings(new_string, crlf);

  MatchResult result = replace_exact(text, old_n, new_n, replace_all);
  if (!result && result.error().kind == MatchError::Kind::NotFound) {
    const auto c = split_lines(text);
    auto o = split_lines(old_n);
    auto n = split_lines(new_n);
    result = match_lines(c, o, n, replace_all);
    if (!result && result.error().kind == MatchError::Kind::NotFound && o.size() > 1 && o.back().empty()) {
      // An old_string that ends with a line break asks for an empty line after the window that the
      // file need not have (the window may end the file or be followed by other text).
      o.pop_back();
      if (n.back().empty()) n.pop_back();
      result = match_lines(c, o, n, replace_all);
    }
  }
  if (result && bom) result->content.insert(0, kBom);
  return result;
}

}  // namespace corvane::tools::matcher

namespace corvane::tools::edit_matcher {

std::string normalize_typography(std::string_view text) { return matcher::fold_typography(text); }

}  // namespace corvane::tools::edit_matcher

#include "tools/glob_pattern.h"

#include <cctype>
#include <cstddef>
#include <optional>

namespace corvane::tools::glob_pattern {

namespace {

constexpr std::size_t kMaxAlternatives = 4096;

bool named_class(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c) != 0;
  if (name == "alpha") return std::isalpha(c) != 0;
  if (name == "digit") return std::isdigit(c) != 0;
  if (name == "lower") return std::islower(c) != 0;
  if (name == "upper") return std::isupper(c) != 0;
  if (name == "space") return std::isspace(c) != 0;
  if (name == "xdigit") return std::isxdigit(c) != 0;
  if (name == "punct") return std::ispunct(c) != 0;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c) != 0;
  if (name == "print") return std::isprint(c) != 0;
  if (name == "graph") return std::isgraph(c) != 0;
  return false;
}

// The end of the class opened at p[i] == '[' (the index after its "]"), or nullopt when unclosed.
std::optional<std::size_t> class_end(std::string_view p, std::size_t i, bool esc) {
  std::size_t j = i + 1;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size()) {
    if (p[j] == ']') return j + 1;
    if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      const auto close = p.find(":]", j + 2);
      if (close != std::string_view::npos) {
        j = close + 2;
        continue;
      }
    }
    if (esc && p[j] == '\\' && j + 1 < p.size()) ++j;
    ++j;
  }
  return std::nullopt;
}

bool class_matches(std::string_view body, unsigned char c, bool esc) {
  bool negate = false;
  std::size_t j = 0;
  if (j < body.size() && (body[j] == '!' || body[j] == '^')) {
    negate = true;
    ++j;
  }
  bool hit = false;
  bool first = true;
  while (j < body.size()) {
    if (!first || body[j] != ']') {
      if (body[j] == '[' && j + 1 < body.size() && body[j + 1] == ':') {
        const auto close = body.find(":]", j + 2);
        if (close != std::string_view::npos) {
          if (named_class(body.substr(j + 2, close - j - 2), c)) hit = true;
          j = close + 2;
          first = false;
          continue;
        }
      }
    }
    first = false;
    unsigned char lo = static_cast<unsigned char>(body[j]);
    if (esc && body[j] == '\\' && j + 1 < body.size()) lo = static_cast<unsigned char>(body[++j]);
    ++j;
    unsigned char hi = lo;
    if (j + 1 < body.size() && body[j] == '-') {
      hi = static_cast<unsigned char>(body[j + 1]);
      if (esc && body[j + 1] == '\\' && j + 2 < body.size()) {
        hi = static_cast<unsigned char>(body[j + 2]);
        ++j;
      }
      j += 2;
    }
    if (c >= lo && c <= hi) hit = true;
  }
  return hit != negate;
}

// Bytes of the UTF-8 character starting at t[i] (1 for a stray byte).
std::size_t char_len(std::string_view t, std::size_t i) {
  std::size_t n = 1;
  while (i + n < t.size() && (static_cast<unsigned char>(t[i + n]) & 0xC0) == 0x80 && n < 4) ++n;
  return n;
}

bool match_from(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti, bool esc) {
  while (pi < p.size()) {
    const char c = p[pi];
    if (c == '*') {
      std::size_t q = pi;
      while (q < p.size() && p[q] == '*') ++q;
      if (q - pi >= 2 && (pi == 0 || p[pi - 1] == '/') && (q == p.size() || p[q] == '/')) {
        if (q == p.size()) return true;
        // "**/": zero or more whole components.
        if (match_from(p, q + 1, t, ti, esc)) return true;
        for (std::size_t k = ti; k < t.size(); ++k) {
          if (t[k] == '/' && match_from(p, q + 1, t, k + 1, esc)) return true;
        }
        return false;
      }
      pi = q;
      if (pi == p.size()) return t.find('/', ti) == std::string_view::npos;
      for (std::size_t k = ti;; ++k) {
        if (match_from(p, pi, t, k, esc)) return true;
        if (k == t.size() || t[k] == '/') return false;
      }
    }
    if (ti == t.size()) return false;
    if (c == '?') {
      if (t[ti] == '/') return false;
      ti += char_len(t, ti);
      ++pi;
      continue;
    }
    if (c == '[') {
      if (const auto end = class_end(p, pi, esc)) {
        if (t[ti] == '/' || !class_matches(p.substr(pi + 1, *end - pi - 2), static_cast<unsigned char>(t[ti]), esc)) {
          return false;
        }
        ++ti;
        pi = *end;
        continue;
      }
    }
    if (c == '\\' && esc) {
      // A trailing backslash escapes nothing and matches nothing.
      if (pi + 1 == p.size()) return false;
      ++pi;
    }
    if (p[pi] != t[ti]) return false;
    ++pi;
    ++ti;
  }
  return ti == t.size();
}

}  // namespace

bool matches(std::string_view pattern, std::string_view text, Backslash backslash) {
  return match_from(pattern, 0, text, 0, backslash == Backslash::Escape);
}

std::expected<std::vector<std::string>, std::string> expand(std::string_view pattern, Backslash backslash) {
  const bool esc = backslash == Backslash::Escape;
  // Find the first top-level group; spell it out and expand each result again.
  std::size_t open = std::string_view::npos;
  int depth = 0;
  std::vector<std::size_t> commas;
  std::size_t close = std::string_view::npos;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (esc && c == '\\') {
      ++i;
      continue;
    }
    if (c == '[') {
      const auto end = class_end(pattern, i, esc);
      if (!end) return std::unexpected(std::string("unclosed character class"));
      i = *end - 1;
      continue;
    }
    if (c == '{') {
      if (depth++ == 0) open = i;
    } else if (c == '}') {
      if (depth == 0) return std::unexpected(std::string("unopened alternate group"));
      if (--depth == 0) {
        close = i;
        break;
      }
    } else if (c == ',' && depth == 1) {
      commas.push_back(i);
    }
  }
  if (depth > 0) return std::unexpected(std::string("unclosed alternate group"));
  if (open == std::string_view::npos) return std::vector<std::string>{std::string(pattern)};
  // Later groups are checked when each alternative is expanded.
  std::vector<std::string> out;
  std::size_t from = open + 1;
  commas.push_back(close);
  for (const std::size_t cut : commas) {
    std::string alt(pattern.substr(0, open));
    alt += pattern.substr(from, cut - from);
    alt += pattern.substr(close + 1);
    from = cut + 1;
    auto more = expand(alt, backslash);
    if (!more) return more;
    for (auto& m : *more) out.push_back(std::move(m));
    if (out.size() > kMaxAlternatives) return std::unexpected(std::string("too many alternatives"));
  }
  return out;
}

}  // namespace corvane::tools::glob_pattern

#include "settings/secret_redact.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/json/writer.h"
#include "settings/secret_string.h"
#include "settings/unicode_text.h"

namespace corvane::settings::secret_redact {
namespace {

struct Pattern {
  const char* expression;
  int kept_groups;  // the replacement is these capture groups, in order, then the marker
  const char* name;  // for the message if it ever fails to compile
};

// Order matters: an Authorization line is masked before the bearer pattern could keep more of it, and a
// whole "sk-" key goes before the assignment pattern could keep the name around it.
constexpr Pattern PATTERNS[] = {
    {R"((?i)(\bauthorization\s*:\s*(?:bearer\s+|basic\s+)?)[A-Za-z0-9._~+/=-]{8,})", 1,
     "static authorization pattern compiles"},
    {R"(sk-[A-Za-z0-9_-]{12,})", 0, "static API-key pattern compiles"},
    {R"((?i)(\bBearer\s+)[A-Za-z0-9._~+/=-]{12,})", 1, "static bearer pattern compiles"},
    {R"((?i)(api[_-]?key|token|secret|password)\b(["']?\s*[:=]\s*["']?)[^\s"',}]{6,})", 2,
     "static assignment pattern compiles"},
};
constexpr std::size_t PATTERN_COUNT = std::size(PATTERNS);
constexpr std::string_view MARKER = "[REDACTED]";

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeFree>;

struct MatchDataFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// UTF with Unicode properties gives Unicode \b, \s and case folding. The JIT matcher is linear here.
// Without JIT, the interpreter's start-of-match search looks for both cases of the first letter with
// memchr from the start position to the end of the text on every call, which turns a text with many
// matches quadratic; switching that search off keeps the interpreter linear.
CodePtr compile(const Pattern& pattern) {
  auto build = [&](std::uint32_t extra) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    CodePtr code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.expression), PCRE2_ZERO_TERMINATED,
                               PCRE2_UTF | PCRE2_UCP | extra, &error, &offset, nullptr));
    if (!code) die(pattern.name);
    return code;
  };
  CodePtr code = build(0);
  if (pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE) == 0) return code;
  return build(PCRE2_NO_START_OPTIMIZE);
}

class Compiled {
 public:
  Compiled() {
    for (std::size_t i = 0; i < PATTERN_COUNT; ++i) codes_[i] = compile(PATTERNS[i]);
  }
  const pcre2_code* operator[](std::size_t i) const { return codes_[i].get(); }

 private:
  CodePtr codes_[PATTERN_COUNT];
};

const Compiled& compiled() {
  static const Compiled patterns;
  return patterns;
}

// Writes `text` with every match of one pattern replaced into `out` and tells whether anything matched
// (when nothing did, `out` is left unspecified and `text` stands). Each run of well-formed UTF-8 is
// scanned on its own: an ill-formed byte never matches and is kept as it is, and no match spans one.
// False when the matcher fails (a resource limit); the caller then masks everything rather than let a
// secret through.
bool replace_all(const pcre2_code* code, int kept_groups, std::string_view text, pcre2_match_data* match,
                 std::string& out, bool& changed) {
  changed = false;
  std::size_t copied = 0;  // text before this offset is already in `out` (once something changed)
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::string_view run = text.substr(pos);
    run = run.substr(0, unicode_text::valid_utf8_prefix(run));
    if (run.empty()) {
      ++pos;
      continue;
    }
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(run.data());
    std::size_t offset = 0;
    while (offset < run.size()) {
      int rc = pcre2_match(code, subject, run.size(), offset, PCRE2_NO_UTF_CHECK, match, nullptr);
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (rc < 0) return false;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match);
      if (!changed) {
        changed = true;
        out.clear();
        out.reserve(text.size() + text.size() / 2 + 16);  // room for markers longer than what they replace
      }
      out.append(text.substr(copied, pos + ov[0] - copied));
      for (int g = 1; g <= kept_groups; ++g) {
        if (ov[2 * g] != PCRE2_UNSET) out.append(run.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
      }
      out.append(MARKER);
      copied = pos + ov[1];
      offset = ov[1];
      if (ov[1] == ov[0]) {  // no pattern matches empty text, but never loop on one that would
        ++offset;
        while (offset < run.size() && (static_cast<unsigned char>(run[offset]) & 0xC0) == 0x80) ++offset;
      }
    }
    pos += run.size();
  }
  if (changed) out.append(text.substr(copied));
  return true;
}

// ---- Remembered values ----

// Every scratch string that held a secret is wiped before it is let go.
struct Wiped {
  std::string text;
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { wipe_string(text); }
};

void json_escaped(std::string_view value, std::string& out) {
  Wiped quoted;
  json::Writer w(quoted.text);
  w.string(value);
  out.assign(quoted.text, 1, quoted.text.size() - 2);
}

bool hex_digit(char c, unsigned& v) {
  if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0');
  else if (c >= 'a' && c <= 'f') v = static_cast<unsigned>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') v = static_cast<unsigned>(c - 'A' + 10);
  else return false;
  return true;
}

void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The value read as the body of a JSON string; false when it is not one (a bad escape, a lone
// surrogate) or holds no escape at all.
bool json_unescaped(std::string_view value, std::string& out) {
  if (value.find('\\') == std::string_view::npos) return false;
  out.clear();
  auto hex4 = [&](std::size_t at, std::uint32_t& cp) {
    if (at + 4 > value.size()) return false;
    cp = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      unsigned v = 0;
      if (!hex_digit(value[at + k], v)) return false;
      cp = cp * 16 + v;
    }
    return true;
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == value.size()) return false;
    switch (value[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(i + 1, cp)) return false;
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (i + 2 >= value.size() || value[i + 1] != '\\' || value[i + 2] != 'u' || !hex4(i + 3, low) ||
              low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(cp, out);
        break;
      }
      default: return false;
    }
  }
  return true;
}

enum class UrlStyle { Upper, Lower, Form };

void percent_encoded(std::string_view value, UrlStyle style, std::string& out) {
  const char* digits = style == UrlStyle::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  out.clear();
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out.push_back(c);
    } else if (b == ' ' && style == UrlStyle::Form) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 0xF]);
    }
  }
}

// False when the value holds no percent escape or a broken one.
bool percent_decoded(std::string_view value, std::string& out) {
  if (value.find('%') == std::string_view::npos) return false;
  out.clear();
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    unsigned hi = 0, lo = 0;
    if (i + 2 >= value.size()) return false;
    if (!hex_digit(value[i + 1], hi) || !hex_digit(value[i + 2], lo)) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

class Remembered {
 public:
  void add(std::string_view value) {
    if (value.size() < MIN_REMEMBERED) return;
    std::unique_lock lock(mu_);
    for (const auto& v : values_) {
      if (v.front().expose() == value) return;
    }
    std::vector<SecretString> forms;
    auto keep = [&](std::string_view form) {
      if (form.size() < MIN_REMEMBERED) return;
      for (const auto& f : forms) {
        if (f.expose() == form) return;
      }
      forms.emplace_back(form);
    };
    keep(value);
    Wiped scratch;
    json_escaped(value, scratch.text);
    keep(scratch.text);
    if (scratch.text.find('/') != std::string::npos) {
      Wiped solidus;
      for (char c : scratch.text) {
        if (c == '/') solidus.text.push_back('\\');
        solidus.text.push_back(c);
      }
      keep(solidus.text);
    }
    if (json_unescaped(value, scratch.text)) keep(scratch.text);
    for (UrlStyle style : {UrlStyle::Upper, UrlStyle::Lower, UrlStyle::Form}) {
      percent_encoded(value, style, scratch.text);
      keep(scratch.text);
    }
    if (percent_decoded(value, scratch.text)) keep(scratch.text);
    values_.push_back(std::move(forms));
    if (values_.size() > MAX_REMEMBERED) values_.pop_front();
    rebuild();
  }

  void clear() {
    std::unique_lock lock(mu_);
    values_.clear();
    longest_first_.clear();
  }

  // Masks every remembered form in `text`, longest forms first so that a longer encoding is never left
  // half masked by a shorter one inside it. Returns false when nothing matched (`text` unchanged).
  bool mask(std::string& text) const {
    std::shared_lock lock(mu_);
    bool changed = false;
    for (std::string_view form : longest_first_) {
      std::size_t at = text.find(form);
      if (at == std::string::npos) continue;
      Wiped out;
      out.text.reserve(text.size());
      std::size_t copied = 0;
      while (at != std::string::npos) {
        out.text.append(text, copied, at - copied);
        out.text.append(MARKER);
        copied = at + form.size();
        at = text.find(form, copied);
      }
      out.text.append(text, copied);
      text.swap(out.text);
      changed = true;
    }
    return changed;
  }

 private:
  void rebuild() {
    longest_first_.clear();
    for (const auto& forms : values_) {
      for (const auto& f : forms) longest_first_.push_back(f.expose());
    }
    std::stable_sort(longest_first_.begin(), longest_first_.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  }

  mutable std::shared_mutex mu_;
  std::deque<std::vector<SecretString>> values_;  // the first form of each is the value itself
  std::vector<std::string_view> longest_first_;   // views into values_
};

Remembered& remembered() {
  static Remembered values;
  return values;
}

}  // namespace

void remember(std::string_view value) { remembered().add(value); }

void forget_all() { remembered().clear(); }

std::string redact(std::string_view text) {
  const Compiled& codes = compiled();
  std::string current(text);
  std::string scratch;
  remembered().mask(current);
  for (std::size_t i = 0; i < PATTERN_COUNT; ++i) {
    std::unique_ptr<pcre2_match_data, MatchDataFree> match(pcre2_match_data_create_from_pattern(codes[i], nullptr));
    bool changed = false;
    if (!match || !replace_all(codes[i], PATTERNS[i].kept_groups, current, match.get(), scratch, changed)) {
      return std::string(MARKER);
    }
    if (changed) current.swap(scratch);
  }
  return current;
}

}  // namespace corvane::settings::secret_redact

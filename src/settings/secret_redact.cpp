#include "settings/secret_redact.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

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

}  // namespace

std::string redact(std::string_view text) {
  const Compiled& codes = compiled();
  std::string current(text);
  std::string scratch;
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

#include "settings/secret_redact.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace corvane::settings::secret_redact {
namespace {

struct Pattern {
  const char* expression;
  const char* replacement;
  const char* name;  // for the message if it ever fails to compile
};

// Order matters: an Authorization line is masked before the bearer pattern could keep more of it, and a
// whole "sk-" key goes before the assignment pattern could keep the name around it.
constexpr Pattern PATTERNS[] = {
    {R"((?i)(\bauthorization\s*:\s*(?:bearer\s+|basic\s+)?)[A-Za-z0-9._~+/=-]{8,})", "${1}[REDACTED]",
     "static authorization pattern compiles"},
    {R"(sk-[A-Za-z0-9_-]{12,})", "[REDACTED]", "static API-key pattern compiles"},
    {R"((?i)(\bBearer\s+)[A-Za-z0-9._~+/=-]{12,})", "${1}[REDACTED]", "static bearer pattern compiles"},
    {R"((?i)(api[_-]?key|token|secret|password)\b(["']?\s*[:=]\s*["']?)[^\s"',}]{6,})", "${1}${2}[REDACTED]",
     "static assignment pattern compiles"},
};
constexpr std::size_t PATTERN_COUNT = std::size(PATTERNS);

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

class Compiled {
 public:
  Compiled() {
    for (std::size_t i = 0; i < PATTERN_COUNT; ++i) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      // UTF with Unicode properties gives Unicode \b, \s and case folding; invalid UTF-8 in the subject
      // simply never matches instead of failing the whole call.
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(PATTERNS[i].expression), PCRE2_ZERO_TERMINATED,
                                       PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
      if (code == nullptr) die(PATTERNS[i].name);
      // JIT is an optimisation; the interpreter gives the same results where JIT is not available.
      (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
      codes_[i].reset(code);
    }
  }
  const pcre2_code* operator[](std::size_t i) const { return codes_[i].get(); }

 private:
  [[noreturn]] static void die(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
  std::unique_ptr<pcre2_code, CodeFree> codes_[PATTERN_COUNT];
};

const Compiled& compiled() {
  static const Compiled patterns;
  return patterns;
}

constexpr std::string_view MARKER = "[REDACTED]";

// Replaces every match of one pattern. Should the matcher ever fail (a resource limit), the whole text
// is masked: a secret must not slip through because the scan stopped early.
std::string substitute(const pcre2_code* code, const Pattern& pattern, std::string_view subject) {
  std::string out;
  PCRE2_SIZE length = subject.size() + subject.size() / 4 + 64;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(length);
    PCRE2_SIZE out_length = length;
    int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(pattern.replacement), PCRE2_ZERO_TERMINATED,
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_length);
    if (rc >= 0) {
      out.resize(out_length);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) break;
    length = out_length;  // the size it needs, thanks to OVERFLOW_LENGTH
  }
  return std::string(MARKER);
}

}  // namespace

std::string redact(std::string_view text) {
  const Compiled& codes = compiled();
  std::string current(text);
  for (std::size_t i = 0; i < PATTERN_COUNT; ++i) current = substitute(codes[i], PATTERNS[i], current);
  return current;
}

}  // namespace corvane::settings::secret_redact

// The providers' phrasings of "the prompt does not fit the context window", matched as one RE2 set so that
// a check is a single linear pass over the text however many phrasings there are. RE2's \d and \s are
// ASCII-only, which is what these provider texts use.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <re2/re2.h>
#include <re2/set.h>

#include "router/router_error.h"

namespace corvane::router {

namespace {

constexpr std::string_view kContextOverflowPatterns[] = {
    R"((?i)prompt is too long)",
    R"((?i)input is too long for requested model)",
    R"((?i)exceeds the context window)",
    R"((?i)input token count.*exceeds the maximum)",
    R"((?i)tokens in request more than max tokens allowed)",
    R"((?i)maximum prompt length is \d+)",
    R"((?i)reduce the length of the messages)",
    R"((?i)maximum context length is \d+ tokens)",
    R"((?i)exceeds the limit of \d+)",
    R"((?i)exceeds the available context size)",
    R"((?i)greater than the context length)",
    R"((?i)context window exceeds limit)",
    R"((?i)exceeded model token limit)",
    R"((?i)context[_ ]length[_ ]exceeded)",
    R"((?i)request entity too large)",
    R"((?i)context length is only \d+ tokens)",
    R"((?i)input length.*exceeds.*context length)",
    R"((?i)prompt too long; exceeded (?:max )?context length)",
    R"((?i)too large for model with \d+ maximum context length)",
    R"((?i)model_context_window_exceeded)",
    R"((?i)^4(?:00|13)\s*(?:status code)?\s*\(no body\))",
};

[[noreturn]] void broken_build() {
  std::fputs("the static context-overflow regex set is valid\n", stderr);
  std::abort();
}

std::unique_ptr<RE2::Set> compile_patterns() {
  RE2::Options options;
  options.set_log_errors(false);
  auto set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
  for (std::string_view pattern : kContextOverflowPatterns) {
    if (set->Add(re2::StringPiece(pattern.data(), pattern.size()), nullptr) < 0) broken_build();
  }
  if (!set->Compile()) broken_build();
  return set;
}

const RE2::Set& context_overflow_patterns() {
  static const std::unique_ptr<RE2::Set> set = compile_patterns();
  return *set;
}

}  // namespace

bool RouterError::is_context_overflow() const {
  const std::string* text = nullptr;
  if (const auto* e = get_if<BadRequest>()) text = &e->text;
  if (const auto* e = get_if<GenerationFailed>()) text = &e->text;
  if (text == nullptr) return false;
  return context_overflow_patterns().Match(re2::StringPiece(text->data(), text->size()), nullptr);
}

}  // namespace corvane::router

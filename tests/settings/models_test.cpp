// Model slug and upstream tag rules, their boundaries, and a property over generated slugs.
#include "settings/models.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace corvane::settings::slug_rules_test {

using models::is_anthropic_model;
using models::validate_slug;
using models::validate_upstream;

TEST(SlugRules, SlugTable) {
  struct Case {
    std::string slug;
    bool ok;
  };
  const Case cases[] = {
      {"openai/gpt-5.6-luna", true},
      {"~deepseek/deepseek-v4-flash-latest", true},
      {"~x-ai/grok-latest", true},
      {"openai/gpt-5.6-luna:free", true},
      {"~x-ai/grok-latest:Beta_2.x-y", true},
      {"gpt4", true},
      {"a", true},
      {"a/b/c_d.e", true},
      {std::string(256, 'a'), true},
      {"a/" + std::string(254, 'b'), true},
      {"", false},
      {std::string(257, 'a'), false},
      {"a/" + std::string(250, 'b') + ":free", false},  // 257 bytes with its suffix
      {":free", false},
      {"openai/gpt:", false},
      {"openai/gpt:a:b", false},
      {"openai/gpt:-x", false},
      {"openai/gpt:x/y", false},
      {"openai//gpt", false},
      {"/openai/gpt", false},
      {"openai/gpt/", false},
      {"openai/./gpt", false},
      {"openai/../gpt", false},
      {"a/..", false},
      {"open..ai/gpt", false},
      {"openai/gpt:v..2", false},
      {"~", false},
      {"~/", false},
      {"~~openai/gpt", false},
      {"o~penai/gpt", false},
      {"openai/~gpt", false},
      {"-openai/gpt", false},
      {".openai/gpt", false},
      {"openai/gpt 5", false},
      {"openai/gpt?x=1", false},
      {"openai/gpt%2e", false},
      {"openai/gpt-é", false},
      {"openai/gpt\n", false},
  };
  const std::string text = models::ModelSlugError{}.message();
  EXPECT_EQ(text,
            "model slug must be 1\u2013256 characters matching provider/model-id format, with at most one trailing "
            ":variant suffix");
  for (const Case& c : cases) {
    auto got = validate_slug(c.slug);
    EXPECT_EQ(got.has_value(), c.ok) << c.slug;
    if (!got) {
      EXPECT_EQ(got.error().kind, models::ModelSlugError::Kind::InvalidSlug);
      EXPECT_EQ(got.error().message(), text);
    }
  }
}

TEST(SlugRules, UpstreamTable) {
  struct Case {
    std::string tag;
    bool ok;
  };
  const Case cases[] = {
      {"novita/fp8", true},       {"xai/zdr", true},    {"moonshotai/mxfp4", true}, {"openai", true},
      {"a.b_c-d/e", true},        {std::string(128, 'x'), true},
      {"", false},                {std::string(129, 'x'), false},
      {"/novita", false},         {"novita/", false},   {"novita//fp8", false},     {"novita/../fp8", false},
      {"novita/./fp8", false},   {"nov..ita/fp8", false},    {"-novita", false},   {"novita:fp8", false},      {"~novita", false},
      {"novita fp8", false},      {"nóvita", false},
  };
  for (const Case& c : cases) {
    auto got = validate_upstream(c.tag);
    EXPECT_EQ(got.has_value(), c.ok) << c.tag;
    if (!got) {
      EXPECT_EQ(got.error().kind, models::ModelSlugError::Kind::InvalidUpstream);
      EXPECT_EQ(got.error().message(),
                "upstream must be 1\u2013128 characters (letters, digits, ., _, -, /) \u2014 the routable endpoint tag, "
                "e.g. openai/flex or novita/fp8");
    }
  }
}

// A slug holding "..", "?", "%" or any non-ASCII byte is never accepted, wherever it stands.
TEST(SlugRules, GeneratedSlugsWithUnsafePiecesAreNeverAccepted) {
  std::mt19937_64 rng(20261216);
  static const std::string_view kSafe[] = {"a", "Z", "7", "-", ".", "_", "/", ":", "~", "x/y", "v4"};
  static const std::string_view kUnsafe[] = {"..", "?", "%", "é", "\xff", "\x80", "😀", "/../", "%2e%2e"};
  int accepted_controls = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string slug = "openai/";
    const std::size_t n = rng() % 10;
    for (std::size_t k = 0; k < n; ++k) slug += kSafe[rng() % std::size(kSafe)];
    if (validate_slug(slug)) ++accepted_controls;
    const std::size_t at = rng() % (slug.size() + 1);
    slug.insert(at, kUnsafe[rng() % std::size(kUnsafe)]);
    EXPECT_FALSE(validate_slug(slug)) << slug;
    EXPECT_FALSE(validate_upstream(slug)) << slug;
  }
  // The generator does produce valid slugs, so the property is not vacuous.
  EXPECT_GT(accepted_controls, 1000);
}

TEST(SlugRules, AnthropicTest) {
  struct Case {
    std::string_view slug;
    bool want;
  };
  const Case cases[] = {
      {"anthropic/claude-opus", true}, {"~anthropic/claude-opus-latest", true}, {"AnThRoPiC/x", true},
      {"~ANTHROPIC/x", true},          {"anthropic", true},                     {"~anthropic", true},
      {"anthropics/x", false},         {"~~anthropic/x", false},                {"openai/anthropic", false},
      {"/anthropic", false},           {"", false},                             {"~", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_anthropic_model(c.slug), c.want) << c.slug;
}

}  // namespace corvane::settings::slug_rules_test

// Splitting an actor id that ends in a UUID.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "events/actor_id.h"

namespace corvane::events::actor_id_test {

constexpr std::string_view kLower = "0189abcd-ef01-7234-8567-89abcdef0123";

TEST(ActorId, SplitUuidSuffix) {
  const Uuid id = *Uuid::parse(kLower);
  struct Case {
    std::string text;
    std::optional<std::string_view> prefix;  // none: nothing comes back
  } cases[] = {
      {"impl-2-" + std::string(kLower), "impl-2"},
      {"-" + std::string(kLower), ""},                               // 37 bytes: empty prefix
      {"lead-0189ABCD-EF01-7234-8567-89ABCDEF0123", "lead"},           // upper-case digits
      {"impl_" + std::string(kLower), std::nullopt},                  // no dash before the UUID
      {std::string(kLower), std::nullopt},                            // the UUID alone
      {"impl-" + std::string(kLower.substr(1)), std::nullopt},        // a 35-character tail
      {"impl-0189abcd0ef01-7234-8567-89abcdef0123", std::nullopt},    // a group separator replaced
      {"impl-0189abcdef0172348567-89abcdef0123ab", std::nullopt},     // 36 bytes, but not hyphenated
      {"impl-{0189abcd-ef01-7234-8567-89abcdef01}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto split = actor_id::split_uuid_suffix(c.text);
    ASSERT_EQ(split.has_value(), c.prefix.has_value()) << c.text;
    if (!split) continue;
    EXPECT_EQ(split->first, *c.prefix) << c.text;
    EXPECT_EQ(split->second, id) << c.text;
    // The prefix is a view into the text, not a copy.
    EXPECT_EQ(split->first.data(), c.text.data()) << c.text;
  }
}

}  // namespace corvane::events::actor_id_test

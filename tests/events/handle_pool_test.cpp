#include "events/handle_pool.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/uuid.h"

namespace corvane::events::handle_pool_test {

TEST(HandlePool, KnownHandles) {
  // Besides the first three, the expected handles were computed outside this code from the pool's list;
  // the seeds land on the first and last pool entries and on the places where the pool
  // is not alphabetical ("finn" before "fia", "kit" before "kira"), so a reordered pool fails here.
  struct Case {
    std::string_view seed;
    std::string_view handle;
  };
  const Case cases[] = {
      {"", "elia-74277"},          {"a", "max-58784"},         {"abc", "esme-11030"},
      {"agent-30", "ada-69105"},   {"agent-133", "finn-47526"}, {"agent-60", "fia-98118"},
      {"agent-7", "kit-94267"},    {"agent-31", "kira-50860"},  {"agent-4", "zoe-12511"},
      {"018f3a7c-9d2e-7b40-8abc-def012345678", "carl-23914"},   {"caf\xc3\xa9", "oren-77174"},
  };
  for (const Case& c : cases) EXPECT_EQ(handle_pool::handle_for(c.seed), c.handle) << "seed '" << c.seed << "'";
}

TEST(HandlePool, NameFromThePoolAndExactlyFiveDigits) {
  const std::regex shape("[a-z]{2,5}-[0-9]{5}");
  for (int i = 0; i < 2000; ++i) {
    const std::string seed = ids::new_uuid_v4().to_string();
    const std::string h = handle_pool::handle_for(seed);
    EXPECT_TRUE(std::regex_match(h, shape)) << h;
    EXPECT_EQ(handle_pool::handle_for(seed), h) << "not stable";
  }
}

}  // namespace corvane::events::handle_pool_test

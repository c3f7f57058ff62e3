// The id-list derivations of consolidation submissions and the form id lists take in messages.
#include "memory/short_id_sets.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "memory/consolidation_error.h"

namespace short_id_sets_test {

using corvane::memory::IdSet;
using corvane::memory::PreMemoryDraft;
using Ids = std::vector<std::int64_t>;
namespace pre = corvane::memory::pre_consolidator;
namespace final_pass = corvane::memory::final_pass;

Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(RepeatedIds, YieldsLaterOccurrencesAndFillsTheSeenSet) {
  IdSet seen;
  EXPECT_EQ(pre::repeated_ids(Ids{5, 3, 5, 5, 7, 3}, seen), (Ids{5, 5, 3}));
  EXPECT_EQ(seen, (IdSet{3, 5, 7}));
  EXPECT_EQ(corvane::memory::sorted_distinct({5, 5, 3}), (Ids{3, 5}));
  // The seen set is the caller's: ids seen before the call count as repeats.
  EXPECT_EQ(pre::repeated_ids(Ids{7, 8}, seen), (Ids{7}));
  IdSet fresh;
  EXPECT_TRUE(pre::repeated_ids(Ids{}, fresh).empty());
}

TEST(SetDerivations, BothAndOnlyIn) {
  const IdSet small{1, 2}, large{2, 3, 4, 5};
  EXPECT_EQ(sorted(pre::ids_in_both(small, large)), (Ids{2}));
  EXPECT_EQ(sorted(pre::ids_in_both(large, small)), (Ids{2}));
  EXPECT_EQ(sorted(pre::ids_only_in(large, small)), (Ids{3, 4, 5}));
  EXPECT_EQ(sorted(pre::ids_only_in(small, large)), (Ids{1}));
  EXPECT_TRUE(pre::ids_only_in(IdSet{}, large).empty());
}

TEST(KeptShortIds, ConcatenatesCoversInSubmissionOrder) {
  const std::vector<PreMemoryDraft> memories = {{"fact", "user", "a", 1, {4, 5}}, {"fact", "user", "b", 1, {5, 6}}};
  EXPECT_EQ(pre::kept_short_ids(memories), (Ids{4, 5, 5, 6}));
  EXPECT_TRUE(pre::kept_short_ids({}).empty());
}

struct Commit {
  std::string draft_id;
  std::string action;
};

TEST(FinalPassDerivations, DiscardedDraftsReleaseTheirRows) {
  const final_pass::SupersededByDraft pending = {{"d1", {1, 2}}, {"d2", {3, 4}}, {"d3", {4}}};
  const std::vector<Commit> commits = {{"d1", "keep"}, {"d2", "discard"}, {"d9", "discard"}, {"d3", "Discard"}};
  EXPECT_EQ(final_pass::discarded_short_ids<Commit>(commits, pending), (Ids{3, 4}));
  const std::vector<Commit> twice = {{"d2", "discard"}, {"d3", "discard"}};
  EXPECT_EQ(final_pass::discarded_short_ids<Commit>(twice, pending), (Ids{3, 4, 4}));
  EXPECT_TRUE(final_pass::discarded_short_ids<Commit>(twice, {}).empty());
}

TEST(FinalPassDerivations, IdsNotFoundKeepRequestOrderAndRepeats) {
  EXPECT_EQ(final_pass::ids_not_found(Ids{7, 8, 7, 9}, IdSet{8}), (Ids{7, 7, 9}));
  EXPECT_EQ(final_pass::ids_not_found(Ids{7, 8, 7, 9}, IdSet{}), (Ids{7, 8, 7, 9}));
  EXPECT_TRUE(final_pass::ids_not_found(Ids{}, IdSet{1}).empty());
}

TEST(IdList, WritesSignedDecimalsInBrackets) {
  EXPECT_EQ(corvane::memory::id_list({}), "[]");
  EXPECT_EQ(corvane::memory::id_list({12}), "[12]");
  EXPECT_EQ(corvane::memory::id_list({-3, 17, 42}), "[-3, 17, 42]");
}

}  // namespace short_id_sets_test

// The payload tags: order, exact matching, and the refusal that quotes all of them.
#include <string>

#include <gtest/gtest.h>

#include "base/json/enums.h"
#include "events/payload_tags.h"
#include "payload_names.h"

namespace corvane::events::payload_tags_test {

std::string read_tag(std::string_view text) {
  auto v = json::decode_text(text, [](json::Reader& r) { return json::read_name(r, payload_tag_enum()); });
  return v ? std::to_string(*v) : v.error().message();
}

TEST(PayloadTags, IndexesFollowTheVariantOrder) {
  const auto tags = payload_tags();
  ASSERT_EQ(tags.size(), 82u);
  EXPECT_EQ(tags[0], "RunStarted");
  EXPECT_EQ(tags[11], "DesignDocumentOpened");
  EXPECT_EQ(tags[51], "Ack");
  EXPECT_EQ(tags[65], "DesignNodeUpserted");
  EXPECT_EQ(tags[81], "PermissionPostureChanged");
  for (std::size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ(read_tag("\"" + std::string(tags[i]) + "\""), std::to_string(i)) << tags[i];
  }
}

TEST(PayloadTags, UnknownTagsQuoteAllEightyTwoInOrder) {
  const std::string all = payload_names::quoted_list();
  for (std::string_view unknown : {"Unrecognized", "runStarted", "RunStarted "}) {
    const std::string text = "\"" + std::string(unknown) + "\"";
    EXPECT_EQ(read_tag(text), "unknown variant `" + std::string(unknown) + "`, expected one of " + all +
                                  " at line 1 column " + std::to_string(text.size()));
  }
}

}  // namespace corvane::events::payload_tags_test

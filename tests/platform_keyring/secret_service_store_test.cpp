// Runs against a real Secret Service on the session bus (scripts/run-tests starts one in a throw-away
// session). Without one the tests skip, except under CI=true, where a missing service is a failure.
#include "platform/secrets/secret_service_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace corvane::platform {
namespace {

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

class SecretServiceStoreTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto opened = open_secret_service_store({.collection_alias = GetParam()});
    if (!opened) {
      if (running_in_ci()) FAIL() << "no usable Secret Service: " << opened.error().message();
      GTEST_SKIP() << "no usable Secret Service: " << opened.error().message();
    }
    store_ = *opened;
    // Each test process uses its own account names, so parallel runs never share an entry.
    account_ = "test-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : account_) c = (c == '/') ? '_' : c;
  }
  void TearDown() override {
    if (store_) (void)store_->remove(SERVICE, account_);
  }

  static constexpr const char* SERVICE = "brisklode-integration-test";
  std::shared_ptr<SecretStore> store_;
  std::string account_;
};

std::vector<unsigned char> every_byte_value(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 7 + 3) % 256);
  return bytes;
}

TEST_P(SecretServiceStoreTest, TextRoundTripAndOverwrite) {
  ASSERT_TRUE(store_->set_text(SERVICE, account_, "sk-first-value ünïcode"));
  auto first = store_->get_text(SERVICE, account_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->expose(), "sk-first-value ünïcode");

  ASSERT_TRUE(store_->set_text(SERVICE, account_, "second"));
  auto second = store_->get_text(SERVICE, account_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->expose(), "second");
}

TEST_P(SecretServiceStoreTest, BlobOfTheFullLimitRoundTripsByteForByte) {
  auto bytes = every_byte_value(SECRET_BLOB_LIMIT);  // includes NUL and bytes that are not UTF-8
  auto stored = store_->set_blob(SERVICE, account_, bytes);
  ASSERT_TRUE(stored) << stored.error().message();
  auto read = store_->get_blob(SERVICE, account_);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), bytes.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), read->bytes().begin()));
}

TEST_P(SecretServiceStoreTest, BlobPastTheLimitIsRefusedAndTheEntryKept) {
  ASSERT_TRUE(store_->set_text(SERVICE, account_, "kept"));
  auto refused = store_->set_blob(SERVICE, account_, every_byte_value(SECRET_BLOB_LIMIT + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SecretStoreErrorKind::TooLong);
  EXPECT_EQ(refused.error().limit, SECRET_BLOB_LIMIT);
  EXPECT_EQ(store_->get_text(SERVICE, account_)->expose(), "kept");
}

TEST_P(SecretServiceStoreTest, AbsentEntryReadsAndDeletesAsNoEntry) {
  auto text = store_->get_text(SERVICE, account_);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().is_no_entry()) << text.error().message();
  auto blob = store_->get_blob(SERVICE, account_);
  ASSERT_FALSE(blob);
  EXPECT_TRUE(blob.error().is_no_entry()) << blob.error().message();
  auto removed = store_->remove(SERVICE, account_);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is_no_entry()) << removed.error().message();
}

TEST_P(SecretServiceStoreTest, BlobReplacesTextAsTheOneEntryOfThePair) {
  ASSERT_TRUE(store_->set_text(SERVICE, account_, "a text password"));
  const std::vector<unsigned char> blob = {0xff, 0x00, 0x80, 'x'};
  ASSERT_TRUE(store_->set_blob(SERVICE, account_, blob));

  auto read = store_->get_blob(SERVICE, account_);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->expose(), std::string_view("\xff\x00\x80x", 4));
  // One delete removes the pair for good: no older text entry is left behind the blob.
  ASSERT_TRUE(store_->remove(SERVICE, account_));
  EXPECT_TRUE(store_->get_blob(SERVICE, account_).error().is_no_entry());
}

TEST_P(SecretServiceStoreTest, PairsAreDistinctByServiceAndAccount) {
  const std::string other_service = std::string(SERVICE) + "-other";
  ASSERT_TRUE(store_->set_text(SERVICE, account_, "one"));
  ASSERT_TRUE(store_->set_text(other_service, account_, "two"));
  ASSERT_TRUE(store_->set_text(SERVICE, account_ + "-b", "three"));
  EXPECT_EQ(store_->get_text(SERVICE, account_)->expose(), "one");
  EXPECT_EQ(store_->get_text(other_service, account_)->expose(), "two");
  EXPECT_EQ(store_->get_text(SERVICE, account_ + "-b")->expose(), "three");
  (void)store_->remove(other_service, account_);
  (void)store_->remove(SERVICE, account_ + "-b");
}

INSTANTIATE_TEST_SUITE_P(Collections, SecretServiceStoreTest, testing::Values("default", "session"));

TEST(SecretServiceUnavailable, MissingCollectionIsRefusedWithoutAPrompt) {
  if (!open_secret_service_store({.collection_alias = "session"})) {
    if (running_in_ci()) FAIL() << "no usable Secret Service";
    GTEST_SKIP() << "no usable Secret Service";
  }
  auto opened = open_secret_service_store({.collection_alias = "brisklode-no-such-collection"});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, SecretStoreErrorKind::Unavailable);
  EXPECT_NE(opened.error().message().find("has no \"brisklode-no-such-collection\" collection"),
            std::string::npos)
      << opened.error().message();
}

}  // namespace
}  // namespace corvane::platform

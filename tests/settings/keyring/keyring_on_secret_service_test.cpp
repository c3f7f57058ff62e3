// The keyring's own entries on a real Secret Service, in its in-memory "session" collection, so that a
// run on a developer's desktop never touches the login collection's real entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/log/log.h"
#include "platform/secrets/secret_service_store.h"
#include "settings/keyring.h"

namespace corvane::settings {
namespace {

class KeyringOnSecretService : public testing::Test {
 protected:
  void SetUp() override {
    auto probe = platform::open_secret_service_store({.collection_alias = "session"});
    if (!probe) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") FAIL() << probe.error().message();
      GTEST_SKIP() << probe.error().message();
    }
    store_ = *probe;
  }

  keyring::Keychain keychain_{[] { return platform::open_secret_service_store({.collection_alias = "session"}); }};
  std::shared_ptr<platform::SecretStore> store_;
};

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST_F(KeyringOnSecretService, SessionBlobLifecycle) {
  ASSERT_TRUE(keyring::delete_account_session(keychain_));
  auto absent = keyring::read_account_session(keychain_);
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_FALSE(absent->has_value());

  const std::string at_limit(2560, 'j');
  ASSERT_TRUE(keyring::store_account_session(bytes_of(at_limit), keychain_));
  EXPECT_EQ(keyring::read_account_session(keychain_).value()->expose(), at_limit);
  EXPECT_EQ(keyring::store_account_session(bytes_of(at_limit + "j"), keychain_).error().message(),
            "persist session: 2561 bytes exceeds the 2560 this OS keychain accepts per credential");

  const unsigned char damaged[] = {'{', 0xff, 0xfe, '}'};
  ASSERT_TRUE(store_->set_blob("brisklode-auth", "session.v1", damaged));
  log::Capture capture;
  auto discarded = keyring::read_account_session(keychain_);
  ASSERT_TRUE(discarded) << discarded.error().message();
  EXPECT_FALSE(discarded->has_value());
  EXPECT_EQ(capture.records().size(), 1u);
  EXPECT_TRUE(store_->get_blob("brisklode-auth", "session.v1").error().is_no_entry());
}

TEST_F(KeyringOnSecretService, OpenRouterKeyLifecycle) {
  ASSERT_TRUE(keyring::delete_openrouter_key(keychain_));
  EXPECT_EQ(keyring::has_openrouter_key(keychain_).value(), false);
  EXPECT_TRUE(keyring::openrouter_key(keychain_).error().is_no_entry());

  const std::string key(512, 'k');
  ASSERT_TRUE(keyring::set_openrouter_key(key, keychain_));
  EXPECT_EQ(keyring::openrouter_key(keychain_).value().expose(), key);
  EXPECT_EQ(keyring::has_openrouter_key(keychain_).value(), true);
  ASSERT_TRUE(keyring::delete_openrouter_key(keychain_));
  EXPECT_EQ(keyring::has_openrouter_key(keychain_).value(), false);
}

}  // namespace
}  // namespace corvane::settings

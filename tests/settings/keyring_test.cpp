#include "settings/keyring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "platform/secrets/memory_secret_store.h"
#include "settings/secret_redact.h"

namespace corvane::settings {
namespace {

using platform::MemorySecretStore;
using platform::SecretStoreError;
using platform::SecretStoreErrorKind;

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A keychain whose default store is an in-memory one the test can inspect and make fail.
class KeyringTest : public testing::Test {
 protected:
  KeyringTest() : keychain_([] { return std::unexpected(SecretStoreError{SecretStoreErrorKind::Unavailable, "unused"}); }) {
    keychain_.install_default(store_);
  }

  std::shared_ptr<MemorySecretStore> store_ = std::make_shared<MemorySecretStore>();
  keyring::Keychain keychain_;
};

TEST_F(KeyringTest, OpenRouterKeyLengthIsCheckedBeforeTheStoreIsTouched) {
  ASSERT_TRUE(keyring::set_openrouter_key("sk-or-v1-original", keychain_));
  const std::size_t sets_before = store_->calls(MemorySecretStore::Op::Set);

  struct Case {
    std::size_t length;
    bool accepted;
  };
  for (const Case& c : {Case{0, false}, Case{512, true}, Case{513, false}}) {
    SCOPED_TRACE(c.length);
    const std::string key(c.length, 'k');
    auto stored = keyring::set_openrouter_key(key, keychain_);
    if (c.accepted) {
      ASSERT_TRUE(stored) << stored.error().message();
      EXPECT_EQ(keyring::openrouter_key(keychain_)->expose(), key);
      ASSERT_TRUE(keyring::set_openrouter_key("sk-or-v1-original", keychain_));
      continue;
    }
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, KeyringError::Kind::OpenRouterKeyLength);
    EXPECT_EQ(stored.error().length, c.length);
    EXPECT_EQ(stored.error().message(), "OpenRouter API key length " + std::to_string(c.length) +
                                            " is out of range (must be 1..=512 bytes)");
    EXPECT_EQ(keyring::openrouter_key(keychain_)->expose(), "sk-or-v1-original");
  }
  // Only the accepted key and the restore reached the store.
  EXPECT_EQ(store_->calls(MemorySecretStore::Op::Set), sets_before + 2);
}

// A key of a shape no redaction pattern knows is still masked once the process has read or written it.
TEST_F(KeyringTest, TheOpenRouterKeyIsMaskedOnceReadOrWritten) {
  secret_redact::forget_all();
  const std::string read_key = "or-key-read-8f2e/b";
  const std::string written_key = "or-key-written-91cd";
  ASSERT_TRUE(store_->set_text(keyring::PROVIDERS_SERVICE, keyring::OPENROUTER_ACCOUNT, read_key));
  EXPECT_EQ(secret_redact::redact("sent " + read_key), "sent " + read_key);
  ASSERT_TRUE(keyring::openrouter_key(keychain_));
  EXPECT_EQ(secret_redact::redact("sent " + read_key), "sent [REDACTED]");
  EXPECT_EQ(secret_redact::redact("sent or-key-read-8f2e%2Fb"), "sent [REDACTED]");
  ASSERT_TRUE(keyring::set_openrouter_key(written_key, keychain_));
  EXPECT_EQ(secret_redact::redact("{\"k\":\"" + written_key + "\"}"), "{\"k\":\"[REDACTED]\"}");
  secret_redact::forget_all();
}

TEST_F(KeyringTest, AbsentEntriesReadAsNothingAndDeleteAsDone) {
  auto key = keyring::openrouter_key(keychain_);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().is_no_entry());
  EXPECT_EQ(key.error().message(), "keychain entry error: no entry is stored for this service and account");
  EXPECT_EQ(keyring::has_openrouter_key(keychain_).value(), false);
  EXPECT_FALSE(keyring::read_account_session(keychain_).value().has_value());
  EXPECT_TRUE(keyring::delete_openrouter_key(keychain_));
  EXPECT_TRUE(keyring::delete_account_session(keychain_));

  ASSERT_TRUE(keyring::set_openrouter_key("sk-or-v1-abc", keychain_));
  EXPECT_EQ(keyring::has_openrouter_key(keychain_).value(), true);
  ASSERT_TRUE(keyring::delete_openrouter_key(keychain_));
  EXPECT_FALSE(store_->contains("brisklode-providers", "openrouter"));
}

TEST_F(KeyringTest, SessionBlobLimitAndEmptyBlobHaveTheirExactTexts) {
  std::string at_limit(2560, 's');
  ASSERT_TRUE(keyring::store_account_session(bytes_of(at_limit), keychain_));
  EXPECT_EQ(keyring::read_account_session(keychain_).value()->expose(), at_limit);

  std::string past_limit(2561, 't');
  auto too_large = keyring::store_account_session(bytes_of(past_limit), keychain_);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, KeyringError::Kind::TooLarge);
  EXPECT_EQ(too_large.error().message(),
            "persist session: 2561 bytes exceeds the 2560 this OS keychain accepts per credential");

  auto empty = keyring::store_account_session({}, keychain_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "MCP secret value must not be empty");
  // Neither refusal disturbed the stored session.
  EXPECT_EQ(keyring::read_account_session(keychain_).value()->expose(), at_limit);
}

TEST_F(KeyringTest, SessionBlobThatIsNotUtf8IsDiscardedWithAWarning) {
  for (bool delete_fails : {false, true}) {
    SCOPED_TRACE(delete_fails);
    store_->plant("brisklode-auth", "session.v1", "{\"access\xff\xfe", platform::SecretStore::EntryKind::Blob);
    if (delete_fails) {
      store_->inject_failure(MemorySecretStore::Op::Remove, {SecretStoreErrorKind::Platform, "busy"});
    }
    log::Capture capture;
    auto session = keyring::read_account_session(keychain_);
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_FALSE(session->has_value());
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].target, "corvane_settings::keyring");
    EXPECT_EQ(records[0].message,
              "stored blob is not valid UTF-8 (corrupt, or written by an older encoding); discarding it and "
              "reporting no entry");
    ASSERT_NE(records[0].field("what"), nullptr);
    EXPECT_EQ(*records[0].field("what"), "session");
    EXPECT_EQ(store_->contains("brisklode-auth", "session.v1"), delete_fails);
  }
}

TEST_F(KeyringTest, StoreFailuresBecomeTheirKeyringErrors) {
  const SecretStoreError failure{SecretStoreErrorKind::Platform, "daemon went away"};
  struct Case {
    MemorySecretStore::Op op;
    std::function<std::string()> run;
    std::string expected;
  };
  store_->plant("brisklode-auth", "session.v1", "{}", platform::SecretStore::EntryKind::Blob);
  const Case cases[] = {
      {MemorySecretStore::Op::Get,
       [&] { return keyring::read_account_session(keychain_).error().message(); },
       "OS keychain not available: read session: credential store failure: daemon went away"},
      {MemorySecretStore::Op::Remove, [&] { return keyring::delete_account_session(keychain_).error().message(); },
       "OS keychain not available: delete session: credential store failure: daemon went away"},
      {MemorySecretStore::Op::Set,
       [&] { return keyring::store_account_session(bytes_of("{}"), keychain_).error().message(); },
       "OS keychain not available: persist session: credential store failure: daemon went away"},
      {MemorySecretStore::Op::Set, [&] { return keyring::set_openrouter_key("sk-x", keychain_).error().message(); },
       "keychain entry error: credential store failure: daemon went away"},
      {MemorySecretStore::Op::Get, [&] { return keyring::has_openrouter_key(keychain_).error().message(); },
       "keychain entry error: credential store failure: daemon went away"},
      {MemorySecretStore::Op::Remove, [&] { return keyring::delete_openrouter_key(keychain_).error().message(); },
       "keychain entry error: credential store failure: daemon went away"},
  };
  for (const auto& c : cases) {
    store_->inject_failure(c.op, failure);
    EXPECT_EQ(c.run(), c.expected);
  }
}

TEST(KeyringInstall, TwoThreadsRacingTheFirstCallInstallTheStoreOnce) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> built{0};
    keyring::Keychain keychain([&]() -> keyring::Keychain::Factory::result_type {
      built.fetch_add(1);
      return std::make_shared<MemorySecretStore>();
    });
    std::latch start(2);
    std::vector<std::expected<void, KeyringError>> results(2);
    std::vector<std::shared_ptr<platform::SecretStore>> seen(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = keyring::ensure_native_store(keychain);
        seen[i] = keychain.default_store();
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(built.load(), 1) << "round " << round;
    ASSERT_TRUE(results[0] && results[1]);
    ASSERT_NE(seen[0], nullptr);
    ASSERT_EQ(seen[0], seen[1]);
  }
}

TEST(KeyringInstall, AFailedInstallIsUnavailableAndRetriedByTheNextCall) {
  int attempts = 0;
  keyring::Keychain keychain([&]() -> keyring::Keychain::Factory::result_type {
    if (++attempts == 1) {
      return std::unexpected(SecretStoreError{SecretStoreErrorKind::Unavailable, "no Secret Service is running"});
    }
    return std::make_shared<MemorySecretStore>();
  });
  auto first = keyring::has_openrouter_key(keychain);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "OS keychain not available: install the native credential store: credential store unavailable: no "
            "Secret Service is running");
  EXPECT_EQ(keyring::has_openrouter_key(keychain).value(), false);
  EXPECT_TRUE(keyring::ensure_native_store(keychain));
  EXPECT_EQ(attempts, 2);
}

TEST(KeyringInstall, AStoreInstalledByAnyoneElseIsKept) {
  int attempts = 0;
  keyring::Keychain keychain([&]() -> keyring::Keychain::Factory::result_type {
    ++attempts;
    return std::make_shared<MemorySecretStore>();
  });
  auto mine = std::make_shared<MemorySecretStore>();
  keychain.install_default(mine);
  ASSERT_TRUE(keyring::set_openrouter_key("sk-or-v1-mine", keychain));
  EXPECT_EQ(attempts, 0);
  EXPECT_TRUE(mine->contains("brisklode-providers", "openrouter"));
}

TEST(KeyringErrorText, EveryVariantHasItsText) {
  KeyringError invalid_name;
  invalid_name.kind = KeyringError::Kind::InvalidMcpName;
  invalid_name.detail = "secret key";
  KeyringError empty_secret;
  empty_secret.kind = KeyringError::Kind::EmptyMcpSecret;
  KeyringError key_length;
  key_length.kind = KeyringError::Kind::OpenRouterKeyLength;
  key_length.length = 0;
  const std::pair<KeyringError, std::string> cases[] = {
      {KeyringError::unavailable("read session: x"), "OS keychain not available: read session: x"},
      {KeyringError::from_entry({SecretStoreErrorKind::BadEncoding, {}}),
       "keychain entry error: the stored value is not valid UTF-8 text"},
      {KeyringError::too_large("persist plan tokens", 4000, 2560),
       "persist plan tokens: 4000 bytes exceeds the 2560 this OS keychain accepts per credential"},
      {key_length, "OpenRouter API key length 0 is out of range (must be 1..=512 bytes)"},
      {invalid_name, "MCP secret key is invalid (empty, too long, or contains a forbidden character)"},
      {empty_secret, "MCP secret value must not be empty"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace corvane::settings

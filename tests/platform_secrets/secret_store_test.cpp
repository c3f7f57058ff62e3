#include "platform/secrets/memory_secret_store.h"
#include "platform/secrets/secret_service_store.h"
#include "platform/secrets/secret_string.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace corvane::platform {
namespace {

TEST(SecretString, AdoptWipesTheSourceBufferAndMovesLeaveTheSourceEmpty) {
  std::string source = "a-long-enough-secret-to-live-on-the-heap-0123456789";
  const std::size_t capacity = source.capacity();
  const char* buffer = source.data();
  SecretString held = SecretString::adopt(std::move(source));
  EXPECT_EQ(held.expose(), "a-long-enough-secret-to-live-on-the-heap-0123456789");
  ASSERT_EQ(source.data(), buffer);  // clear() keeps the allocation, so the wipe is observable
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], '\0') << "byte " << i;

  SecretString moved = std::move(held);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(moved.size(), 51u);
  SecretString copy = moved.clone();
  moved.wipe();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(copy.expose(), "a-long-enough-secret-to-live-on-the-heap-0123456789");
}

TEST(MemorySecretStore, OnePairIsOneEntryWhicheverWayItIsWritten) {
  MemorySecretStore store;
  ASSERT_TRUE(store.set_text("svc", "acct", "text"));
  const unsigned char blob[] = {0xfe, 0x00, 0x01};
  ASSERT_TRUE(store.set_blob("svc", "acct", blob));
  EXPECT_EQ(store.entry_count(), 1u);
  EXPECT_EQ(store.kind_of("svc", "acct"), SecretStore::EntryKind::Blob);
  EXPECT_EQ(store.get_blob("svc", "acct")->expose(), std::string_view("\xfe\x00\x01", 3));
  // Read as text, bytes that are not UTF-8 are an encoding failure, not garbage text.
  EXPECT_EQ(store.get_text("svc", "acct").error().kind, SecretStoreErrorKind::BadEncoding);
}

TEST(MemorySecretStore, RefusesBadPairsAndOversizedBlobsBeforeReachingTheStore) {
  MemorySecretStore store;
  EXPECT_EQ(store.set_text("", "acct", "x").error().kind, SecretStoreErrorKind::Invalid);
  EXPECT_EQ(store.get_blob("svc", "").error().kind, SecretStoreErrorKind::Invalid);
  std::string big(SECRET_BLOB_LIMIT + 1, 'a');
  auto refused = store.set_blob("svc", "acct", {reinterpret_cast<const unsigned char*>(big.data()), big.size()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SecretStoreErrorKind::TooLong);
  EXPECT_EQ(refused.error().limit, SECRET_BLOB_LIMIT);
  EXPECT_EQ(store.calls(MemorySecretStore::Op::Set), 0u);
  EXPECT_EQ(store.calls(MemorySecretStore::Op::Get), 0u);
}

TEST(MemorySecretStore, InjectedFailuresHitTheirOperationOnceAndChangeNothing) {
  MemorySecretStore store;
  ASSERT_TRUE(store.set_text("svc", "acct", "before"));
  store.inject_failure(MemorySecretStore::Op::Set, {SecretStoreErrorKind::Platform, "disk full"});
  auto failed = store.set_text("svc", "acct", "after");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "credential store failure: disk full");
  EXPECT_EQ(store.get_text("svc", "acct")->expose(), "before");
  ASSERT_TRUE(store.set_text("svc", "acct", "after"));
  EXPECT_EQ(store.get_text("svc", "acct")->expose(), "after");
}

// Environment changes are scoped to one test; each test runs in its own process under ctest.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SecretServiceStore, WithoutASessionBusItIsUnavailableAtOnce) {
  struct Case {
    const char* bus_address;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"},
      {"unix:path=/nonexistent/brisklode-bus", "cannot connect to the D-Bus session bus"},
  };
  for (const auto& c : cases) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.bus_address);
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent");
    auto opened = open_secret_service_store();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, SecretStoreErrorKind::Unavailable);
    EXPECT_NE(opened.error().message().find(c.expected), std::string::npos) << opened.error().message();
  }
}

}  // namespace
}  // namespace corvane::platform

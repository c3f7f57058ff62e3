#include "base/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace corvane::uuid_test {

constexpr std::array<std::uint8_t, 16> kSampleBytes = {0x01, 0x8f, 0x3a, 0x7c, 0x9d, 0x2e, 0x7b, 0x40,
                                                       0x8a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78};
constexpr std::string_view kSampleText = "018f3a7c-9d2e-7b40-8abc-def012345678";

int version_of(const Uuid& u) { return u.bytes[6] >> 4; }
int variant_bits(const Uuid& u) { return u.bytes[8] >> 6; }

TEST(UuidV7, HundredThousandInOneProcessIncreaseAsBytesAndAsText) {
  constexpr int kCount = 100'000;
  std::vector<Uuid> ids;
  ids.reserve(kCount);
  for (int i = 0; i < kCount; ++i) ids.push_back(ids::new_uuid_v7());
  std::string prev_text = ids[0].to_string();
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(version_of(ids[i]), 7) << i;
    ASSERT_EQ(variant_bits(ids[i]), 0b10) << i;
    if (i == 0) continue;
    ASSERT_LT(ids[i - 1], ids[i]) << "at " << i;
    std::string text = ids[i].to_string();
    ASSERT_LT(prev_text, text) << "at " << i;
    prev_text = std::move(text);
  }
}

TEST(UuidV7, TimestampIsTheCurrentUnixMillisecond) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  Uuid u = ids::new_uuid_v7();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  std::int64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | u.bytes[static_cast<std::size_t>(i)];
  // The generator may run ahead of the clock by a few counter overflows, never behind what it has issued.
  EXPECT_GE(ms, before - 1);
  EXPECT_LE(ms, after + 1000);
}

TEST(UuidV7, ThreadsShareOneIncreasingSequence) {
  // Each thread's own ids must increase, and no id may appear twice across threads.
  constexpr int kThreads = 8, kPerThread = 5'000;
  std::vector<std::vector<Uuid>> per(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&per, t] {
      per[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) per[t].push_back(ids::new_uuid_v7());
    });
  }
  for (auto& th : threads) th.join();
  std::unordered_set<Uuid> all;
  for (const auto& v : per) {
    for (std::size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]);
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(UuidV7, ForkedChildDoesNotRepeatTheParentsIds) {
  // A child after fork() must not hand out the parent's buffered random bits again.
  (void)ids::new_uuid_v4();  // fills the pool in the parent
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Uuid c = ids::new_uuid_v4();
    ssize_t w = ::write(fds[1], c.bytes.data(), 16);
    ::_exit(w == 16 ? 0 : 1);
  }
  Uuid parent = ids::new_uuid_v4();
  Uuid child;
  ASSERT_EQ(::read(fds[0], child.bytes.data(), 16), 16);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_NE(parent, child);
}

TEST(UuidV4, VersionAndVariantBitsAndNoRepeats) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 10'000; ++i) {
    Uuid u = ids::new_uuid_v4();
    ASSERT_EQ(version_of(u), 4);
    ASSERT_EQ(variant_bits(u), 0b10);
    ASSERT_TRUE(seen.insert(u).second);
  }
}

TEST(UuidText, WritesLowerCaseHyphenatedAndRoundTrips) {
  Uuid u = Uuid::from_bytes(kSampleBytes.data());
  EXPECT_EQ(u.to_string(), kSampleText);
  char buf[36];
  u.write_to(buf);
  EXPECT_EQ(std::string_view(buf, 36), kSampleText);
  EXPECT_EQ(Uuid::parse(u.to_string()), u);
  EXPECT_TRUE(Uuid{}.is_nil());
  EXPECT_FALSE(u.is_nil());
  EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
}

struct ParseCase {
  std::string_view text;
  bool ok;
  std::string_view why_contains;  // for failures
};

TEST(UuidText, ParsesTheFourStandardFormsAndRefusesEverythingElse) {
  const ParseCase cases[] = {
      {"018f3a7c-9d2e-7b40-8abc-def012345678", true, ""},
      {"018F3A7C-9D2E-7B40-8ABC-DEF012345678", true, ""},
      {"018f3A7c-9D2e-7b40-8AbC-def012345678", true, ""},
      {"018f3a7c9d2e7b408abcdef012345678", true, ""},
      {"018F3A7C9D2E7B408ABCDEF012345678", true, ""},
      {"{018f3a7c-9d2e-7b40-8abc-def012345678}", true, ""},
      {"{018F3A7C-9D2E-7B40-8ABC-DEF012345678}", true, ""},
      {"urn:uuid:018f3a7c-9d2e-7b40-8abc-def012345678", true, ""},
      {"urn:uuid:018F3A7C-9D2E-7B40-8ABC-DEF012345678", true, ""},
      // trailing or leading text
      {"018f3a7c-9d2e-7b40-8abc-def012345678 ", false, "invalid length"},
      {" 018f3a7c-9d2e-7b40-8abc-def012345678", false, "invalid length"},
      {"018f3a7c-9d2e-7b40-8abc-def012345678x", false, "invalid length"},
      {"018f3a7c9d2e7b408abcdef012345678-", false, "invalid length"},
      // wrong lengths
      {"", false, "found 0"},
      {"018f3a7c-9d2e-7b40-8abc-def01234567", false, "found 35"},
      {"018f3a7c9d2e7b408abcdef01234567", false, "found 31"},
      {"018f3a7c9d2e7b408abcdef0123456789", false, "found 33"},
      // right length, wrong shape
      {"018f3a7c-9d2e-7b40-8abc-def01234567g", false, "found `g` at position 36"},
      {"018f3a7c-9d2e-7b40-8abcdef0-12345678", false, "expected `-` at position 24"},
      {"018f3a7c+9d2e-7b40-8abc-def012345678", false, "expected `-` at position 9"},
      {"018f3a7c9d2e7b408abcdef01234567z", false, "found `z` at position 32"},
      {"(018f3a7c-9d2e-7b40-8abc-def012345678)", false, "enclosed"},
      {"{018f3a7c-9d2e-7b40-8abc-def012345678]", false, "enclosed"},
      {"{018f3a7c9d2e7b408abcdef012345678}", false, "invalid length"},
      {"urn:uuid:018f3a7c9d2e7b408abcdef012345678", false, "invalid length"},
      {"URN:UUID:018f3a7c-9d2e-7b40-8abc-def012345678", false, "urn:uuid:"},
      {"uri:uuid:018f3a7c-9d2e-7b40-8abc-def012345678", false, "urn:uuid:"},
      {"urn:uuid:{018f3a7c-9d2e-7b40-8abc-def012345678}", false, "invalid length"},
  };
  const Uuid expected = Uuid::from_bytes(kSampleBytes.data());
  for (const ParseCase& c : cases) {
    std::string why;
    auto r = Uuid::parse_detailed(c.text, &why);
    EXPECT_EQ(Uuid::parse(c.text).has_value(), c.ok) << c.text;
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << why;
      EXPECT_EQ(*r, expected) << c.text;
    } else {
      EXPECT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(why.find(c.why_contains), std::string::npos) << c.text << " gave: " << why;
    }
  }
}

TEST(UuidV5, NameBasedIdsMatchTheirGoldens) {
  const Uuid dns = *Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  struct Case {
    Uuid name_space;
    std::string_view name;
    std::string_view expected;
  };
  const Case cases[] = {
      {uuid_namespace::kOid, "session-1", "d4f2839f-5879-59fd-8c15-84c3e6db0525"},
      {uuid_namespace::kOid, "", "0a68eb57-c88a-5f34-9e9d-27f85e68af4f"},
      {dns, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid u = uuid_v5(c.name_space, c.name);
    EXPECT_EQ(u.to_string(), c.expected);
    EXPECT_EQ(version_of(u), 5);
    EXPECT_EQ(variant_bits(u), 2);
  }
  EXPECT_EQ(uuid_namespace::kOid.to_string(), "6ba7b812-9dad-11d1-80b4-00c04fd430c8");
}

}  // namespace corvane::uuid_test

#include "events/idempotency_key.h"

#include <gtest/gtest.h>

#include "base/hash.h"

namespace corvane::events::idempotency_key_test {

Uuid anchor_00_to_0f() {
  Uuid u;
  for (std::uint8_t i = 0; i < 16; ++i) u.bytes[i] = i;
  return u;
}

struct Vector {
  IdempotencySeed seed;
  // The exact byte stream hashed (u64le(16) anchor, then u64le(len) + bytes of namespace, discriminator,
  // purpose) and its BLAKE3 digest as printed by Debian's `b3sum --no-names` for those bytes.
  std::string_view stream_hex;
  std::string_view b3sum;
};

TEST(IdempotencyKey, SeededKeysMatchB3sumOverTheLengthPrefixedStream) {
  const Vector vectors[] = {
      {{anchor_00_to_0f(), "bus", "msg-42", "deliver"},
       "1000000000000000000102030405060708090a0b0c0d0e0f030000000000000062757306000000000000006d73672d3432070000000000"
       "000064656c69766572",
       "6c0be431be327ff32f34212fa483e59ff6695a05d80f835c3fe11a8deea68662"},
      {{Uuid{}, "", "", ""},
       "100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
       "19b592761c17399ee7c0b8647e67d6bc055ff72fce1093a8c7ae7e9a1352602f"},
      {{anchor_00_to_0f(), "caf\xc3\xa9", "", "\xc3\xbc\xe2\x86\x92x"},
       "1000000000000000000102030405060708090a0b0c0d0e0f0500000000000000636166c3a900000000000000000600000000000000c3bc"
       "e2869278",
       "2d3c0fa5a3a4c62def73f37dbb601ba621ad0fdc0d888589c018b2b5569827d2"},
      {{anchor_00_to_0f(), "ab", "c", "p"},
       "1000000000000000000102030405060708090a0b0c0d0e0f02000000000000006162010000000000000063010000000000000070",
       "381720759c7ff0423928eb6fa58cf490341ff2d1fb81a0d9292d9260709d68b2"},
      {{anchor_00_to_0f(), "a", "bc", "p"},
       "1000000000000000000102030405060708090a0b0c0d0e0f01000000000000006102000000000000006263010000000000000070",
       "1200ca319eecb1b60b0ea8f11eecdc903d20eb84018338db2ee4ee510ce908fe"},
  };
  for (const Vector& v : vectors) {
    const IdempotencyKey key = IdempotencyKey::derive(v.seed);
    EXPECT_EQ(hash::to_hex(key.bytes.data(), key.bytes.size()), v.b3sum.substr(0, 32)) << v.stream_hex;
    // The stream constant is the one b3sum hashed: our BLAKE3 over it gives the same digest.
    std::string stream;
    for (std::size_t i = 0; i < v.stream_hex.size(); i += 2)
      stream += static_cast<char>(std::stoi(std::string(v.stream_hex.substr(i, 2)), nullptr, 16));
    EXPECT_EQ(hash::to_hex(hash::blake3(stream)), v.b3sum);
  }
}

TEST(IdempotencyKey, SplitBetweenNamespaceAndDiscriminatorGivesDifferentKeys) {
  const Uuid a = anchor_00_to_0f();
  const IdempotencySeed cases[][2] = {
      {{a, "ab", "c", "p"}, {a, "a", "bc", "p"}},
      {{a, "", "abc", "p"}, {a, "abc", "", "p"}},
      {{a, "x", "", "yz"}, {a, "x", "y", "z"}},
  };
  for (const auto& pair : cases) {
    EXPECT_NE(IdempotencyKey::derive(pair[0]), IdempotencyKey::derive(pair[1]))
        << pair[0].namespace_ << "|" << pair[0].discriminator << "|" << pair[0].purpose;
  }
}

TEST(IdempotencyKey, SameSeedSameKeyAnyFieldChangesIt) {
  const IdempotencySeed base{anchor_00_to_0f(), "bus", "msg-42", "deliver"};
  EXPECT_EQ(IdempotencyKey::derive(base), IdempotencyKey::derive(base));
  IdempotencySeed other_anchor = base;
  other_anchor.anchor.bytes[15] ^= 1;
  IdempotencySeed other_purpose = base;
  other_purpose.purpose = "deliver2";
  EXPECT_NE(IdempotencyKey::derive(base), IdempotencyKey::derive(other_anchor));
  EXPECT_NE(IdempotencyKey::derive(base), IdempotencyKey::derive(other_purpose));
}

TEST(IdempotencyKey, WithoutASeedKeysAreFreshIncreasingV7Ids) {
  IdempotencyKey prev = IdempotencyKey::derive(std::nullopt);
  for (int i = 0; i < 1000; ++i) {
    IdempotencyKey next = IdempotencyKey::derive(std::nullopt);
    ASSERT_LT(prev.bytes, next.bytes) << i;
    ASSERT_EQ(next.bytes[6] >> 4, 7);
    prev = next;
  }
}

}  // namespace corvane::events::idempotency_key_test

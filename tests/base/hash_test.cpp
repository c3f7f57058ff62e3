#include "base/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::hash::hash_test {

// The input pattern of BLAKE3's published test vectors: byte i is i mod 251.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

struct KnownAnswer {
  std::size_t length;
  std::string_view hex;
};

TEST(Blake3, KnownAnswers) {
  // Computed with Debian's b3sum over the same bytes; lengths straddle the 64-byte block and the
  // 1024-byte chunk, where the tree construction changes.
  const KnownAnswer cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
      {65537, "7c99f9840a73dfcb6e5bfe4ff6d1558acab7e015640790c26411818bdbe17eca"},
      {1 << 20, "74cb441fd087764ca9c3694da742ebe30cbeb3060a17009ca81825c7a8d10343"},
  };
  for (const KnownAnswer& c : cases) {
    auto data = pattern(c.length);
    EXPECT_EQ(to_hex(blake3(data.data(), data.size())), c.hex) << "length " << c.length;
  }
  EXPECT_EQ(to_hex(blake3("abc")), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, IncrementalEqualsOneShotAcrossChunkBoundaries) {
  const std::size_t total = 3 * 65536 + 7;
  const auto data = pattern(total);
  const Digest32 one_shot = blake3(data.data(), data.size());
  // The input is fed in pieces of these sizes, repeated until it is used up.
  const std::size_t piece_sizes[] = {0, 1, 64, 1023, 1024, 1025, 65535, 65536, 65537};
  for (std::size_t piece : piece_sizes) {
    Blake3Hasher h;
    std::size_t off = 0;
    if (piece == 0) {
      h.update(data.data(), 0);  // empty updates must change nothing
      h.update(data.data(), data.size());
      h.update(data.data() + data.size(), 0);
    } else {
      while (off < total) {
        std::size_t n = std::min(piece, total - off);
        h.update(data.data() + off, n);
        off += n;
      }
    }
    EXPECT_EQ(h.finalize(), one_shot) << "pieces of " << piece;
  }
  // A split exactly at each boundary: first part of that size, then the rest.
  for (std::size_t cut : piece_sizes) {
    Blake3Hasher h;
    h.update(data.data(), cut);
    h.update(data.data() + cut, total - cut);
    EXPECT_EQ(h.finalize(), one_shot) << "cut at " << cut;
  }
}

TEST(Blake3, FinalizeLeavesTheHasherUsableAndGivesExtendedOutput) {
  Blake3Hasher h;
  h.update("ab");
  EXPECT_EQ(h.finalize(), blake3("ab"));
  h.update("c");
  EXPECT_EQ(h.finalize(), blake3("abc"));
  std::uint8_t longer[40];
  h.finalize(longer, sizeof longer);
  const Digest32 d = blake3("abc");
  EXPECT_TRUE(std::equal(d.begin(), d.end(), longer)) << "the first 32 bytes of extended output are the digest";
}

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Fnv1a64, KnownAnswers) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(ToHex, LowerCaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes, sizeof bytes), "000fa0ff");
  EXPECT_EQ(to_hex(bytes, 0), "");
}

}  // namespace corvane::hash::hash_test

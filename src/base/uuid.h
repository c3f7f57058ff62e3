#pragma once
// 128-bit identifiers: version 7 (time-ordered, the default for every id) and version 4 (random).
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Lower-case hyphenated text, 36 characters (8-4-4-4-12).
  std::string to_string() const;
  // Writes the 36 characters of to_string() into `out` without allocating.
  void write_to(char* out) const;
  bool is_nil() const;

  // Parses any of the four standard text forms: hyphenated (36), 32 bare digits, braced (38) and the URN
  // form "urn:uuid:" + hyphenated (45); hex digits in either case. Anything else, trailing text included,
  // gives none.
  static std::optional<Uuid> parse(std::string_view text);
  // As parse(), but says why the text is not a UUID (the detail shown after "UUID parsing failed: ").
  static std::optional<Uuid> parse_detailed(std::string_view text, std::string* why);

  static Uuid from_bytes(const std::uint8_t* sixteen);

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

namespace ids {
// A fresh version-7 UUID from the process-wide generator. Ids made in the same millisecond still increase
// strictly (as bytes and as text): the generator is shared under a lock and carries a monotonic counter.
Uuid new_uuid_v7();
// A fresh version-4 UUID from the operating system's random source.
Uuid new_uuid_v4();
}  // namespace ids

// The name-based version-5 UUID (SHA-1 of the namespace's 16 bytes followed by the name): the same
// namespace and name always give the same id.
Uuid uuid_v5(const Uuid& name_space, std::string_view name);

namespace uuid_namespace {
// The standard namespace for ISO object identifiers, 6ba7b812-9dad-11d1-80b4-00c04fd430c8.
inline constexpr Uuid kOid{{0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
}  // namespace uuid_namespace

}  // namespace corvane

template <>
struct std::hash<corvane::Uuid> {
  std::size_t operator()(const corvane::Uuid& u) const noexcept;
};

#pragma once
// Field kinds of the relay frames that the generic codecs do not cover. Each is a FieldDesc maker for the
// record tables: the member keeps its plain C++ type and the table picks the stricter wire rule.
//
//   bytes_field<&Queued::ciphertext>("ciphertext")     std::vector<std::uint8_t> as padded standard base64
//   hyphenated_uuid_field<&Queued::from_device>("fromDevice")   a Uuid, only the 36-character form read
//   u16_field<&Hello::proto>("proto")                  std::uint16_t, an integer literal up to 65535
#include <cstdint>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"

namespace corvane::relay {

using Bytes = std::vector<std::uint8_t>;

namespace wire {

// Decodes strict base64 (standard alphabet, "=" padding present and canonical, unused bits zero; the
// empty text is zero bytes) into `out`, which never grows beyond three quarters of the text. Returns an
// empty text on success, else the description of the first fault (without the "invalid base64: " prefix).
std::string decode_base64(std::string_view text, Bytes& out);
// Appends the padded standard base64 of `bytes` to `out`.
void append_base64(std::string& out, const std::uint8_t* bytes, std::size_t size);

extern const json::ValueCodec kBytesCodec;
extern const json::ValueCodec kHyphenatedUuidCodec;
extern const json::ValueCodec kU16Codec;

}  // namespace wire

template <auto Member>
constexpr json::FieldDesc bytes_field(std::string_view key) {
  using A = json::MemberAccess<Member>;
  static_assert(std::is_same_v<typename A::type, Bytes>);
  return json::FieldDesc{key, json::Presence::Required, json::WriteRule::Always, &A::get, &A::cget, &wire::kBytesCodec};
}

template <auto Member>
constexpr json::FieldDesc hyphenated_uuid_field(std::string_view key) {
  using A = json::MemberAccess<Member>;
  static_assert(std::is_same_v<typename A::type, Uuid>);
  return json::FieldDesc{key, json::Presence::Required, json::WriteRule::Always, &A::get, &A::cget,
                         &wire::kHyphenatedUuidCodec};
}

template <auto Member>
constexpr json::FieldDesc u16_field(std::string_view key) {
  using A = json::MemberAccess<Member>;
  static_assert(std::is_same_v<typename A::type, std::uint16_t>);
  return json::FieldDesc{key, json::Presence::Required, json::WriteRule::Always, &A::get, &A::cget, &wire::kU16Codec};
}

}  // namespace corvane::relay

#include "relay/wire_fields.h"

#include <sodium.h>

namespace corvane::relay::wire {

namespace {

bool is_base64_symbol(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Why libsodium refused a text: it only says that it did, and the log reader needs to know what to fix.
std::string describe_fault(std::string_view text) {
  std::size_t symbols = 0;
  while (symbols < text.size() && is_base64_symbol(static_cast<unsigned char>(text[symbols]))) ++symbols;
  std::size_t pads = 0;
  while (symbols + pads < text.size() && text[symbols + pads] == '=') ++pads;
  const std::size_t end = symbols + pads;
  if (end < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[end]);
    if (pads > 0 && is_base64_symbol(c)) return "symbol after padding, offset " + std::to_string(end);
    return "invalid symbol " + std::to_string(c) + ", offset " + std::to_string(end);
  }
  if (text.size() % 4 != 0) return "invalid length " + std::to_string(text.size()) + " (padding missing or surplus)";
  if (symbols % 4 == 1 || pads > 2) return "invalid padding";
  return "invalid last symbol: its unused bits are not zero";
}

json::Status read_bytes(json::Reader& r, void* v) {
  auto text = json::de::string_view(r);
  if (!text) return std::unexpected(std::move(text.error()));
  std::string why = decode_base64(*text, *static_cast<Bytes*>(v));
  if (!why.empty()) return std::unexpected(r.error(json::DecodeError::Kind::Custom, "invalid base64: " + why));
  return {};
}

void write_bytes(json::Writer& w, const void* v) {
  const Bytes& b = *static_cast<const Bytes*>(v);
  std::string& out = w.out();
  out += '"';
  append_base64(out, b.data(), b.size());
  out += '"';
}

bool bytes_is_default(const void* v) { return static_cast<const Bytes*>(v)->empty(); }

json::Status read_hyphenated_uuid(json::Reader& r, void* v) {
  // Only the 36-character form: the bare, braced and URN forms that Uuid::parse also takes are refused.
  auto text = json::de::string_view(r);
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->size() != 36) {
    return std::unexpected(r.error(json::DecodeError::Kind::Custom,
                                   "UUID parsing failed: invalid length: expected 36 characters, found " +
                                       std::to_string(text->size())));
  }
  std::string why;
  auto id = Uuid::parse_detailed(*text, &why);
  if (!id) return std::unexpected(r.error(json::DecodeError::Kind::Custom, "UUID parsing failed: " + why));
  *static_cast<Uuid*>(v) = *id;
  return {};
}

void write_uuid(json::Writer& w, const void* v) { w.uuid(*static_cast<const Uuid*>(v)); }
bool uuid_is_default(const void* v) { return static_cast<const Uuid*>(v)->is_nil(); }

json::Status read_u16(json::Reader& r, void* v) {
  auto n = json::de::u32(r);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n > 0xFFFF) {
    return std::unexpected(r.error(json::DecodeError::Kind::InvalidValue,
                                   "invalid value: integer `" + std::to_string(*n) + "`, expected u16"));
  }
  *static_cast<std::uint16_t*>(v) = static_cast<std::uint16_t>(*n);
  return {};
}

void write_u16(json::Writer& w, const void* v) { w.u64(*static_cast<const std::uint16_t*>(v)); }
bool u16_is_default(const void* v) { return *static_cast<const std::uint16_t*>(v) == 0; }

}  // namespace

std::string decode_base64(std::string_view text, Bytes& out) {
  out.clear();
  if (text.empty()) return {};
  if (text.size() % 4 != 0) return describe_fault(text);
  const std::size_t room = text.size() / 4 * 3;
  out.resize(room);
  std::size_t got = 0;
  if (sodium_base642bin(out.data(), room, text.data(), text.size(), nullptr, &got, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    out.clear();
    return describe_fault(text);
  }
  out.resize(got);
  return {};
}

void append_base64(std::string& out, const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return;
  const std::size_t at = out.size();
  // The encoded length counts libsodium's terminating NUL, which is cut off again.
  const std::size_t room = sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(at + room);
  sodium_bin2base64(out.data() + at, room, bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(at + room - 1);
}

const json::ValueCodec kBytesCodec{&read_bytes, &write_bytes, &bytes_is_default};
const json::ValueCodec kHyphenatedUuidCodec{&read_hyphenated_uuid, &write_uuid, &uuid_is_default};
const json::ValueCodec kU16Codec{&read_u16, &write_u16, &u16_is_default};

}  // namespace corvane::relay::wire

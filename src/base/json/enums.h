#pragma once
// The enumeration engine. A unit variant is written as its bare name; a variant with content as an
// object with the variant's name as its only key. Reading also takes the object form of a unit variant
// with null as its value. Names are compared after unescaping, byte for byte: no case folding, no
// trimming, no aliases; an unknown name is refused with every name of the enumeration in order.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/record.h"

namespace corvane::json {

struct EnumDesc {
  std::string_view type_name;
  std::span<const std::string_view> names;  // in declaration order; index = variant
};

// The variant whose name equals `name`, or npos.
std::size_t find_name(const EnumDesc& desc, std::string_view name);
// "unknown variant `name`, expected ..." with the names listed: one alone, two joined by " or ",
// more after "one of " separated by ", ".
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names);
// Reads a JSON string naming a variant ("variant identifier" when the value is no string).
Result<std::size_t> read_name(Reader& r, const EnumDesc& desc);

enum class VariantShape : std::uint8_t { Unit, Newtype, Struct };

struct VariantDesc {
  std::string_view name;
  VariantShape shape;
  const RecordDesc* body = nullptr;      // Struct: the content's table, read into the alternative
  const ValueCodec* content = nullptr;   // Newtype: the codec of the alternative's one member
  void* (*content_member)(void* alternative) = nullptr;
  const void* (*content_cmember)(const void* alternative) = nullptr;
};

struct DataEnumDesc {
  EnumDesc names;
  std::span<const VariantDesc> variants;
  // Makes alternative `index` active, value-initialised, and returns its address.
  void* (*emplace)(void* object, std::size_t index);
  std::size_t (*index)(const void* object);
  const void* (*get)(const void* object);
};

constexpr VariantDesc unit_variant(std::string_view name) { return {name, VariantShape::Unit}; }
constexpr VariantDesc struct_variant(std::string_view name, const RecordDesc& body) {
  return {name, VariantShape::Struct, &body};
}
// A newtype variant whose alternative type carries its content in `Member`.
template <auto Member>
constexpr VariantDesc newtype_variant(std::string_view name) {
  using A = MemberAccess<Member>;
  return {name, VariantShape::Newtype, nullptr, &codec_of<typename A::type>, &A::get, &A::cget};
}

// Operations over a std::variant member `Member` of the enumeration's type; alternatives are made
// value-initialised.
template <auto Member>
struct VariantOps;
template <class Owner, class V, V Owner::*Member>
struct VariantOps<Member> {
  template <std::size_t... I>
  static void* emplace_at(V& v, std::size_t index, std::index_sequence<I...>) {
    void* out = nullptr;
    // Emplaced from a value-initialised temporary: an alternative nested in a class that is still
    // incomplete where the variant is declared counts as not default-constructible for emplace<I>().
    ((index == I ? (out = &v.template emplace<I>(std::variant_alternative_t<I, V>{}), 0) : 0), ...);
    return out;
  }
  static void* emplace(void* object, std::size_t index) {
    return emplace_at(static_cast<Owner*>(object)->*Member, index,
                      std::make_index_sequence<std::variant_size_v<V>>{});
  }
  static std::size_t index(const void* object) { return (static_cast<const Owner*>(object)->*Member).index(); }
  static const void* get(const void* object) {
    return std::visit([](const auto& alt) -> const void* { return &alt; },
                      static_cast<const Owner*>(object)->*Member);
  }
};

template <auto Member>
constexpr DataEnumDesc data_enum(const EnumDesc& names, std::span<const VariantDesc> variants) {
  using Ops = VariantOps<Member>;
  return DataEnumDesc{names, variants, &Ops::emplace, &Ops::index, &Ops::get};
}

}  // namespace corvane::json

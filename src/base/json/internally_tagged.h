#pragma once
// Internally tagged enumerations: one object whose tag member names the variant and whose other members are
// that variant's fields, e.g. {"verdict":"rejected","findings":["x"]}.
//
//   struct Verdict {
//     struct Approved {};
//     struct Rejected { std::vector<std::string> findings; static const json::RecordDesc& json_record(); };
//     std::variant<Approved, Rejected> v;
//     static const json::InternallyTaggedDesc& json_internally_tagged();
//   };
//   constexpr json::TaggedVariantDesc kVerdictVariants[] = {json::tagged_unit("approved"),
//                                                           json::tagged_struct("rejected", kRejected)};
//   constexpr auto kVerdict = json::internally_tagged<&Verdict::v>("verdict", "internally tagged enum Verdict",
//                                                                  EnumDesc{"Verdict", kNames}, kVerdictVariants);
//
// Reading. The tag may stand anywhere in the object, so every other member is held until the object closes;
// held members count against the nesting allowance like any value that is read. The tag is read at once
// (a repeated tag is refused before its value is looked at); at the close a missing tag is "missing field",
// a unit variant drops the held members, and a struct variant reads its fields from them by the record
// rules (unknown members skipped, repeats refused, absent fields settled). Failures found in the held
// members are placed after the closing brace. The positional form is accepted too: the tag first, then the
// variant's fields in declaration order; elements beyond the last field are an invalid length.
//
// Writing: the tag member first, then the variant's fields in declaration order.
#include <cstddef>
#include <span>
#include <string_view>
#include <variant>

#include "base/json/enums.h"

namespace corvane::json {

struct TaggedVariantDesc {
  std::string_view name;
  const RecordDesc* body = nullptr;  // null for a variant without fields
};

struct InternallyTaggedDesc {
  std::string_view tag_key;    // "verdict"
  std::string_view expecting;  // "internally tagged enum ReviewVerdict"
  EnumDesc names;
  std::span<const TaggedVariantDesc> variants;
  void* (*emplace)(void* object, std::size_t index);
  std::size_t (*index)(const void* object);
  const void* (*get)(const void* object);
};

constexpr TaggedVariantDesc tagged_unit(std::string_view name) { return {name, nullptr}; }
constexpr TaggedVariantDesc tagged_struct(std::string_view name, const RecordDesc& body) { return {name, &body}; }

template <auto Member>
constexpr InternallyTaggedDesc internally_tagged(std::string_view tag_key, std::string_view expecting,
                                                 const EnumDesc& names, std::span<const TaggedVariantDesc> variants) {
  using Ops = VariantOps<Member>;
  return InternallyTaggedDesc{tag_key, expecting, names, variants, &Ops::emplace, &Ops::index, &Ops::get};
}

Status read_internally_tagged(Reader& r, const InternallyTaggedDesc& desc, void* object);
void write_internally_tagged(Writer& w, const InternallyTaggedDesc& desc, const void* object);

template <class T>
concept JsonInternallyTagged = requires {
  { T::json_internally_tagged() } -> std::same_as<const InternallyTaggedDesc&>;
};

template <JsonInternallyTagged T>
struct Codec<T> {
  static Status read(Reader& r, T& v) { return read_internally_tagged(r, T::json_internally_tagged(), &v); }
  static void write(Writer& w, const T& v) { write_internally_tagged(w, T::json_internally_tagged(), &v); }
};

}  // namespace corvane::json

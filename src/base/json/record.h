#pragma once
// The record engine: one declarative table per type drives both reading and writing.
//
//   struct TodoItem {
//     CompactString id; std::string content; TodoStatus status{};
//     static const json::RecordDesc& json_record();
//   };
//   // in the .cpp:
//   constexpr json::FieldDesc kTodoItemFields[] = {
//       json::field<&TodoItem::id>("id"),
//       json::field<&TodoItem::content>("content"),
//       json::field<&TodoItem::status>("status"),
//   };
//   constexpr json::RecordDesc kTodoItem = json::record("struct TodoItem", kTodoItemFields);
//   const json::RecordDesc& TodoItem::json_record() { return kTodoItem; }
//
// Reading accepts the keyed form (an object, members in any order, unknown keys skipped, a repeated key
// refused before its value is read, absent fields settled in declaration order) and the positional form
// (an array of the values in declaration order; only trailing defaulted fields may be cut off). A
// record is read into a value-initialised object: a defaulted or optional field that is not read keeps
// its initial value, which is therefore its default. Writing emits the keyed form in declaration order.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json/codec.h"

namespace corvane::json {

enum class Presence : std::uint8_t {
  Required,   // absent: "missing field"; in the positional form the element must be there
  Optional,   // absent or null: none; in the positional form the element must be there (null allowed)
  Defaulted,  // absent: the member's initial value; in the positional form it may be cut off at the end
};

enum class WriteRule : std::uint8_t {
  Always,           // written always; an absent optional as null
  OmitWhenDefault,  // left out while it holds its default (none for an optional)
};

struct FieldDesc {
  std::string_view key;
  Presence presence;
  WriteRule write_rule;
  void* (*member)(void* object);
  const void* (*cmember)(const void* object);
  const ValueCodec* codec;
};

struct RecordDesc {
  std::string_view expecting;  // "struct TodoItem", "struct variant EventPayload::RunStarted"
  std::string_view arity;      // empty: generated from `expecting` and the number of fields
  std::span<const FieldDesc> fields;
};

template <auto Member>
struct MemberAccess;
template <class Owner, class T, T Owner::*Member>
struct MemberAccess<Member> {
  using type = T;
  static void* get(void* object) { return &(static_cast<Owner*>(object)->*Member); }
  static const void* cget(const void* object) { return &(static_cast<const Owner*>(object)->*Member); }
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A field of the table. Optional members default to Presence::Optional, others to Required.
template <auto Member>
constexpr FieldDesc field(std::string_view key) {
  using A = MemberAccess<Member>;
  using T = typename A::type;
  return FieldDesc{key, detail::IsOptional<T>::value ? Presence::Optional : Presence::Required, WriteRule::Always,
                   &A::get, &A::cget, &codec_of<T>};
}
template <auto Member>
constexpr FieldDesc field(std::string_view key, Presence presence, WriteRule rule = WriteRule::Always) {
  FieldDesc f = field<Member>(key);
  f.presence = presence;
  f.write_rule = rule;
  return f;
}

// The arity text is made from the expecting text and the table: "<expecting> with N elements" (" element"
// for one field).
constexpr RecordDesc record(std::string_view expecting, std::span<const FieldDesc> fields) {
  return RecordDesc{expecting, {}, fields};
}
// As above with the arity text spelt out; it must read as the generated one would.
constexpr RecordDesc record(std::string_view expecting, std::string_view arity, std::span<const FieldDesc> fields) {
  return RecordDesc{expecting, arity, fields};
}

// "<expecting> with N elements", the text of an invalid-length failure.
std::string arity_text(const RecordDesc& desc);

// The engine itself (declared in codec.h):
//   Status read_record(Reader&, const RecordDesc&, void* object);
//   void write_record(Writer&, const RecordDesc&, const void* object);
// The same reading for what must not grow silently (what a model submits): a key outside the table is
// refused ("unknown field `k`, expected …") rather than skipped, and elements to spare in the positional
// form are refused on both roads.
Status read_record_strict(Reader& r, const RecordDesc& desc, void* object);
// Writes only the members of the keyed form, without the braces (for types that add a member).
void write_record_members(Writer& w, const RecordDesc& desc, const void* object, bool& first);

}  // namespace corvane::json

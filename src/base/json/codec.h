#pragma once
// Field readers and the value codecs that the record and enumeration engines call through.
//
// A ValueCodec is three plain function pointers for one C++ type: read a value at the reader, write it,
// and tell whether it holds the type's default (none for an optional). Codec<T> supplies them for the
// primitive kinds, std::optional, std::vector, generic JSON values, records (types with a static
// json_record()), unit enumerations (enums with an ADL json_enum(E), or classes with a static json_enum())
// and data enumerations (types with a static json_data_enum()).
//
// Placement of failures: the readers here place their own failures (after the value they read, or before
// a container they refused); a record or list places a failure raised by a decoder inside it after its own
// closing bracket; decode_text()/from_json() place whatever is left at the reader's position.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/compact_string.h"
#include "base/hash.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/try.h"
#include "base/uuid.h"

namespace corvane::json {

struct RecordDesc;
struct EnumDesc;
struct DataEnumDesc;

// --- field readers ------------------------------------------------------------------------------------
// Each is given the reader before a value (whitespace not yet skipped) and leaves it after the value.
namespace de {
Result<std::uint32_t> u32(Reader& r);
Result<std::uint64_t> u64(Reader& r);
Result<std::int64_t> i64(Reader& r);
Result<bool> boolean(Reader& r);
Result<std::string> string(Reader& r);
Result<CompactString> short_str(Reader& r);
// The view variant used by decoders that only compare: valid until the reader's next string.
Result<std::string_view> string_view(Reader& r);
Result<Uuid> uuid(Reader& r);
Result<hash::Digest32> hex_digest32(Reader& r);
Status unit_null(Reader& r, std::string_view expecting = "unit");
// Any JSON value; its containers count against the nesting allowance.
Result<nlohmann::json> json_value(Reader& r);
// The rest of an object whose opening brace (and its nesting level) the caller has already taken: the
// members up to and including the closing brace, as a generic object (a repeated key keeps its last value).
Result<nlohmann::json> json_object_after_brace(Reader& r);
// The elements of a sequence already held as a generic value, each of which must be a string ("invalid
// type: ..., expected a string" otherwise, unplaced: the caller places it).
Result<std::vector<std::string>> strings_from_value(const nlohmann::json& sequence);
// The found-value description of a held generic value ("integer `5`", "map", ...).
std::string describe_value(const nlohmann::json& v);
// Null, or not: consumes a null literal and returns true, or leaves the reader alone and returns false.
Result<bool> null_or_value(Reader& r);
}  // namespace de

// Skips one value of any depth without the nesting allowance.
inline Status ignore_value(Reader& r) { return r.skip_value(); }

// --- codecs -----------------------------------------------------------------------------------------
struct ValueCodec {
  Status (*read)(Reader& r, void* value);
  void (*write)(Writer& w, const void* value);
  bool (*is_default)(const void* value);
};

template <class T>
struct Codec;  // read(Reader&, T&) -> Status; write(Writer&, const T&)

template <class T>
Status codec_read_erased(Reader& r, void* v) {
  return Codec<T>::read(r, *static_cast<T*>(v));
}
template <class T>
void codec_write_erased(Writer& w, const void* v) {
  Codec<T>::write(w, *static_cast<const T*>(v));
}
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptionalValue : std::false_type {};
template <class T>
struct IsOptionalValue<std::optional<T>> : std::true_type {};

template <class T>
bool codec_is_default_erased(const void* v) {
  // Containers and optionals are judged without comparing elements (whose == may not exist).
  if constexpr (IsOptionalValue<T>::value) {
    return !static_cast<const T*>(v)->has_value();
  } else if constexpr (IsVector<T>::value) {
    return static_cast<const T*>(v)->empty();
  } else if constexpr (std::equality_comparable<T> && std::is_default_constructible_v<T>) {
    return *static_cast<const T*>(v) == T{};
  } else {
    return false;
  }
}

template <class T>
inline constexpr ValueCodec codec_of{&codec_read_erased<T>, &codec_write_erased<T>, &codec_is_default_erased<T>};

#define CORVANE_JSON_SCALAR_CODEC(Type, reader, writer_call)     \
  template <>                                                    \
  struct Codec<Type> {                                           \
    static Status read(Reader& r, Type& v) {                     \
      v = TRY(reader(r));                                        \
      return {};                                                 \
    }                                                            \
    static void write(Writer& w, const Type& v) { writer_call; } \
  };

CORVANE_JSON_SCALAR_CODEC(std::uint32_t, de::u32, w.u64(v))
CORVANE_JSON_SCALAR_CODEC(std::uint64_t, de::u64, w.u64(v))
CORVANE_JSON_SCALAR_CODEC(std::int64_t, de::i64, w.i64(v))
CORVANE_JSON_SCALAR_CODEC(bool, de::boolean, w.boolean(v))
CORVANE_JSON_SCALAR_CODEC(std::string, de::string, w.string(v))
CORVANE_JSON_SCALAR_CODEC(CompactString, de::short_str, w.string(v.view()))
CORVANE_JSON_SCALAR_CODEC(Uuid, de::uuid, w.uuid(v))
CORVANE_JSON_SCALAR_CODEC(hash::Digest32, de::hex_digest32, w.hex(v))
#undef CORVANE_JSON_SCALAR_CODEC

template <>
struct Codec<nlohmann::json> {
  static Status read(Reader& r, nlohmann::json& v);
  static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status read(Reader& r, std::optional<T>& v) {
    auto null = TRY(de::null_or_value(r));
    if (null) {
      v.reset();
      return {};
    }
    return Codec<T>::read(r, v.emplace());
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

// A JSON array read element by element into a container: `push` appends a value-initialised element
// and returns its address.
Status read_list(Reader& r, void* list, void* (*push)(void* list), const ValueCodec& element);

template <class T>
struct Codec<std::vector<T>> {
  static void* push(void* list) { return &static_cast<std::vector<T>*>(list)->emplace_back(); }
  static Status read(Reader& r, std::vector<T>& v) {
    v.clear();
    return read_list(r, &v, &push, codec_of<T>);
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    bool first = true;
    for (const T& e : v) {
      if (!first) w.comma();
      first = false;
      Codec<T>::write(w, e);
    }
    w.end_array();
  }
};

// Records: `static const json::RecordDesc& json_record();` in the type.
template <class T>
concept JsonRecord = requires {
  { T::json_record() } -> std::same_as<const RecordDesc&>;
};
Status read_record(Reader& r, const RecordDesc& desc, void* object);
void write_record(Writer& w, const RecordDesc& desc, const void* object);

template <JsonRecord T>
struct Codec<T> {
  static Status read(Reader& r, T& v) { return read_record(r, T::json_record(), &v); }
  static void write(Writer& w, const T& v) { write_record(w, T::json_record(), &v); }
};

// Unit enumerations: an enum whose values are 0..n-1 in declaration order, with
// `const json::EnumDesc& json_enum(E);` found by argument-dependent lookup.
template <class E>
concept JsonUnitEnum = std::is_enum_v<E> && requires(E e) {
  { json_enum(e) } -> std::same_as<const EnumDesc&>;
};
Result<std::size_t> read_unit_enum(Reader& r, const EnumDesc& desc);
void write_unit_enum(Writer& w, const EnumDesc& desc, std::size_t index);

template <JsonUnitEnum E>
struct Codec<E> {
  static Status read(Reader& r, E& v) {
    auto index = TRY(read_unit_enum(r, json_enum(E{})));
    v = static_cast<E>(index);
    return {};
  }
  static void write(Writer& w, const E& v) { write_unit_enum(w, json_enum(E{}), static_cast<std::size_t>(v)); }
};

// Unit enumerations held in a class of their own (for enumerations with operations of their own):
// `static const json::EnumDesc& json_enum();`, `index()` and `static T from_index(std::size_t)`.
template <class T>
concept JsonUnitEnumClass = std::is_class_v<T> && requires(const T t, std::size_t i) {
  { T::json_enum() } -> std::same_as<const EnumDesc&>;
  { t.index() } -> std::convertible_to<std::size_t>;
  { T::from_index(i) } -> std::same_as<T>;
};

template <JsonUnitEnumClass T>
struct Codec<T> {
  static Status read(Reader& r, T& v) {
    auto index = TRY(read_unit_enum(r, T::json_enum()));
    v = T::from_index(index);
    return {};
  }
  static void write(Writer& w, const T& v) { write_unit_enum(w, T::json_enum(), v.index()); }
};

// Data enumerations: `static const json::DataEnumDesc& json_data_enum();` in the type.
template <class T>
concept JsonDataEnum = requires {
  { T::json_data_enum() } -> std::same_as<const DataEnumDesc&>;
};
Status read_data_enum(Reader& r, const DataEnumDesc& desc, void* object);
void write_data_enum(Writer& w, const DataEnumDesc& desc, const void* object);

template <JsonDataEnum T>
struct Codec<T> {
  static Status read(Reader& r, T& v) { return read_data_enum(r, T::json_data_enum(), &v); }
  static void write(Writer& w, const T& v) { write_data_enum(w, T::json_data_enum(), &v); }
};

// Reads a whole text as one T (the end of the text must follow); writes one T compactly.
template <class T>
Result<T> from_json(std::string_view text) {
  return decode_text(text, [](Reader& r) -> Result<T> {
    T value{};
    TRY(Codec<T>::read(r, value));
    return value;
  });
}
template <class T>
std::string to_json(const T& value) {
  std::string out;
  Writer w(out);
  Codec<T>::write(w, value);
  return out;
}

}  // namespace corvane::json

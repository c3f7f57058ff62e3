#include "events/event_payload.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/enums.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"

namespace corvane::events {

namespace {

template <class T>
json::VariantDesc variant_desc(std::string_view name) {
  if constexpr (json::JsonRecord<T>) {
    return json::struct_variant(name, T::json_record());
  } else {
    // The bus variants carry their one BusMessage as `message`.
    return json::newtype_variant<&T::message>(name);
  }
}

// One entry per typed variant, in index order: its tag and how its body is read and written. Built on
// first use because the bodies' tables live in the group files.
const std::array<json::VariantDesc, EventPayload::kTypedCount>& variant_table() {
  static const std::array<json::VariantDesc, EventPayload::kTypedCount> table{
#define CORVANE_EVENT_PAYLOAD_DESC(Name, kind_text) variant_desc<payload::Name>(#Name),
      CORVANE_EVENT_PAYLOADS(CORVANE_EVENT_PAYLOAD_DESC)
#undef CORVANE_EVENT_PAYLOAD_DESC
  };
  return table;
}

const json::DataEnumDesc& payload_enum() {
  static const json::EnumDesc names{"EventPayload", EventPayload::VARIANT_NAMES};
  static const json::DataEnumDesc desc = json::data_enum<&EventPayload::v>(names, variant_table());
  return desc;
}

// Containers an "any JSON value" field may open: the reader's allowance less the payload object and the
// body around it.
constexpr std::size_t kValueDepthAllowance = json::Reader::kDepthAllowance - 1 - 2;

// Whether `value` opens more than `limit` containers inside one another. Level by level, so a value of
// any depth is judged without recursion.
bool nests_deeper_than(const nlohmann::json& value, std::size_t limit) {
  std::vector<const nlohmann::json*> level{&value};
  std::vector<const nlohmann::json*> next;
  for (std::size_t depth = 0;; ++depth) {
    next.clear();
    bool any_container = false;
    for (const nlohmann::json* j : level) {
      if (!j->is_structured()) continue;
      any_container = true;
      for (const nlohmann::json& child : *j) next.push_back(&child);
    }
    if (!any_container) return false;
    if (depth + 1 > limit) return true;
    level.swap(next);
  }
}

// A stored row must read back: a generic JSON value nested beyond the reader's allowance would make a
// row that neither the typed decoder nor the generic fallback can read, so such a payload is refused.
bool body_too_deep(const json::RecordDesc& body, const void* object) {
  for (const json::FieldDesc& f : body.fields) {
    if (f.codec != &json::codec_of<nlohmann::json>) continue;
    if (nests_deeper_than(*static_cast<const nlohmann::json*>(f.cmember(object)), kValueDepthAllowance)) return true;
  }
  return false;
}

}  // namespace

std::string_view EventPayload::variant_name() const {
  const std::size_t i = v.index();
  return i < kTypedCount ? VARIANT_NAMES[i] : std::string_view("Unrecognized");
}

std::expected<void, JsonEncodeError> EventPayload::write_json(std::string& out) const {
  const std::size_t i = v.index();
  if (i == kUnrecognizedIndex) {
    return std::unexpected(JsonEncodeError{"the enum variant EventPayload::Unrecognized cannot be serialized"});
  }
  const json::VariantDesc& d = variant_table()[i];
  const json::DataEnumDesc& desc = payload_enum();
  if (d.shape == json::VariantShape::Struct && body_too_deep(*d.body, desc.get(this))) {
    return std::unexpected(JsonEncodeError{"the payload EventPayload::" + std::string(d.name) +
                                           " holds a JSON value nested deeper than the event reader allows (127 levels in all)"});
  }
  json::Writer w(out);
  json::write_data_enum(w, desc, this);
  return {};
}

std::expected<std::string, JsonEncodeError> EventPayload::to_json() const {
  std::string out;
  if (auto st = write_json(out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

json::Result<EventPayload> EventPayload::from_json(std::string_view text) {
  return json::decode_text(text, [](json::Reader& r) -> json::Result<EventPayload> {
    EventPayload p;
    if (auto st = json::read_data_enum(r, payload_enum(), &p); !st) return std::unexpected(std::move(st.error()));
    return p;
  });
}

json::Status EventPayload::read_json(json::Reader& r, EventPayload& out) {
  return json::read_data_enum(r, payload_enum(), &out);
}

json::Result<StoredPayload> decode_stored_payload(std::string_view text) {
  auto typed = EventPayload::from_json(text);
  if (typed) return StoredPayload{std::move(*typed), std::nullopt};
  auto generic = json::from_json<nlohmann::json>(text);
  if (generic && generic->is_object()) {
    return StoredPayload{EventPayload{payload::Unrecognized{std::string(text)}}, std::move(typed.error())};
  }
  return std::unexpected(std::move(typed.error()));
}

}  // namespace corvane::events

#include "events/payload_list.h"

#include "base/json/codec.h"
#include "base/json/reader.h"

namespace corvane::events {

namespace {

json::Status read_element(json::Reader& r, void* payload) {
  return EventPayload::read_json(r, *static_cast<EventPayload*>(payload));
}
// The list reader only reads elements.
void write_element(json::Writer&, const void*) {}
bool element_is_default(const void*) { return false; }
constexpr json::ValueCodec kElementCodec{&read_element, &write_element, &element_is_default};

void* push_element(void* list) { return &static_cast<std::vector<EventPayload>*>(list)->emplace_back(); }

}  // namespace

std::expected<void, JsonEncodeError> write_payload_list(std::span<const EventPayload> payloads, std::string& out) {
  const std::size_t start = out.size();
  out.push_back('[');
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (auto st = payloads[i].write_json(out); !st) {
      out.resize(start);
      return st;
    }
  }
  out.push_back(']');
  return {};
}

std::expected<std::string, JsonEncodeError> payload_list_to_json(std::span<const EventPayload> payloads) {
  std::string out;
  out.reserve(128);
  if (auto st = write_payload_list(payloads, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

json::Result<std::vector<EventPayload>> read_payload_list(std::string_view text) {
  return json::decode_text(text, [](json::Reader& r) -> json::Result<std::vector<EventPayload>> {
    std::vector<EventPayload> list;
    if (auto st = json::read_list(r, &list, &push_element, kElementCodec); !st) {
      return std::unexpected(std::move(st.error()));
    }
    return list;
  });
}

}  // namespace corvane::events

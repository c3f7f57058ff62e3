#include "events/payload_list.h"

#include <algorithm>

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

// The deepest nesting of containers in a compact JSON text. Brackets inside strings do not count.
int max_depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

// A payload that the event log can store may still hold a JSON value nested so deep that, one level
// further down inside a list, the reader refuses it: such a list could be written but never read back.
constexpr int kElementDepthAllowance = json::Reader::kDepthAllowance - 2;

}  // namespace

std::expected<void, JsonEncodeError> write_payload_list(std::span<const EventPayload> payloads, std::string& out) {
  const std::size_t start = out.size();
  out.push_back('[');
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    if (i > 0) out.push_back(',');
    const std::size_t element = out.size();
    if (auto st = payloads[i].write_json(out); !st) {
      out.resize(start);
      return st;
    }
    if (max_depth(std::string_view(out).substr(element)) > kElementDepthAllowance) {
      out.resize(start);
      return std::unexpected(JsonEncodeError{"the payload EventPayload::" + std::string(payloads[i].variant_name()) +
                                             " nests too deeply to be read back from a payload list (127 levels in all)"});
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

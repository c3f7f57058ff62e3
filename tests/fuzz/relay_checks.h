#pragma once
// What the relay client's readers promise for any text, checked by the relay fuzz targets: a frame, a
// payload or a saved state that reads is written back to a text that reads as the same value, and a frame
// that reads is well-formed JSON to the generic reader too.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/roads.h"
#include "relay/e2e_payload.h"
#include "relay/frames.h"
#include "relay/state_file.h"

namespace corvane::relay::fuzz {

template <class Frame>
const char* frame_promise(std::string_view text) {
  auto frame = Frame::decode(text);
  if (!frame) {
    const std::string message = frame.error().message();
    const std::size_t b64 = message.find("invalid base64: ");
    if (b64 != std::string::npos && b64 != 0) return "a base64 refusal that does not lead its message";
    return nullptr;
  }
  auto generic = json::parse_document(text);
  if (!generic || !generic->is_object()) return "a frame read from text the generic reader refuses";
  const std::string written = frame->encode();
  auto again = Frame::decode(written);
  if (!again) return "a written frame does not read";
  if (!(*again == *frame)) return "a written frame reads as another frame";
  if (again->encode() != written) return "writing is not stable";
  return nullptr;
}

// The first promise the frame readers break on `text`, or nullptr.
inline const char* broken_frame_promise(std::string_view text) {
  if (const char* broken = frame_promise<RelayToClient>(text)) return broken;
  return frame_promise<ClientToRelay>(text);
}

// The first promise the payload and saved-state readers break on `text`, or nullptr.
inline const char* broken_payload_promise(std::string_view text) {
  if (auto value = json::parse_document(text)) {
    if (auto payload = E2ePayload::from_json_value(std::move(*value))) {
      const std::string written = payload->serialize();
      auto reparsed = json::parse_document(written);
      if (!reparsed) return "a written payload is not JSON";
      auto again = E2ePayload::from_json_value(std::move(*reparsed));
      if (!again) return "a written payload does not read";
      if (again->serialize() != written) return "a written payload reads as another payload";
    }
  }
  if (auto state = PersistedRelayState::from_json(text)) {
    const std::string written = state->to_json();
    auto again = PersistedRelayState::from_json(written);
    if (!again) return "a written state does not read";
    if (!(*again == *state)) return "a written state reads as another state";
    if (again->to_json() != written) return "writing a state is not stable";
  }
  return nullptr;
}

}  // namespace corvane::relay::fuzz

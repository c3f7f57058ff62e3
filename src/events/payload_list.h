#pragma once
// Lists of event payloads kept as one text outside an event log (the memory store's compaction outbox):
// "[P1,P2,...]", each element exactly the text the event log would store for it, "[]" when empty.
//
// The binding rule is that a list read back gives the payloads written, element for element; that is why
// a list holding a payload that cannot be written (Unrecognized) is refused whole rather than shortened.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/decode_error.h"
#include "events/event_log_error.h"
#include "events/event_payload.h"

namespace corvane::events {

// Appends the list's compact JSON to `out`. Fails on the first payload that cannot be written, with that
// payload's error, or that holds a JSON value nested too deeply to be read back from inside the list (the
// list takes one of the reader's 127 levels); `out` is then left exactly as it was.
std::expected<void, JsonEncodeError> write_payload_list(std::span<const EventPayload> payloads, std::string& out);
std::expected<std::string, JsonEncodeError> payload_list_to_json(std::span<const EventPayload> payloads);

// Reads a whole text holding one JSON array of payloads. One element that does not decode fails the whole
// list, with that element's error and its position in the text; nothing partial is returned. Never gives
// Unrecognized elements.
json::Result<std::vector<EventPayload>> read_payload_list(std::string_view text);

}  // namespace corvane::events

#pragma once
// The form of the relay client's saved state (state.json in the data folder's relay folder): the sealed
// identity, the relay account, the signed device set and one sealed channel per paired device.
//
// Reading (from_json) takes one JSON object, white space around it allowed. "identity" (a string) and
// "channels" (an array) are required; "account_id" and "device_set" read as none when absent or null. A
// known member named twice is refused, as is any member of the wrong type, a UUID that does not parse or
// a device set that does not read; any failure fails the whole file. Members of other names are kept,
// with their values, in `unknown`: a later repeat of such a name replaces the earlier value. Each channel
// is read the same way ("device_id" and "pickle" required, others kept).
//
// Writing (to_json) is compact with no final line break: identity, account_id, device_set, channels,
// each written always (null for none), then the kept members in byte order of their names, objects inside
// them with their keys in byte order too. In a channel the kept members follow "pickle".
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "crypto/device_set.h"

namespace corvane::relay {

// Members of a saved record that this version does not know, kept for the next save.
using UnknownMembers = std::map<std::string, nlohmann::json, std::less<>>;

struct PersistedChannel {
  crypto::DeviceId device_id;  // "device_id": the peer device
  std::string pickle;          // "pickle": the sealed channel, itself compact JSON text
  UnknownMembers unknown;

  friend bool operator==(const PersistedChannel&, const PersistedChannel&) = default;
};

struct PersistedRelayState {
  std::string identity;  // "identity": the sealed device identity, itself compact JSON text
  std::optional<crypto::AccountId> account_id;
  std::optional<crypto::DeviceSetState> device_set;
  std::vector<PersistedChannel> channels;  // written in the order given
  UnknownMembers unknown;

  static json::Result<PersistedRelayState> from_json(std::string_view text);
  std::string to_json() const;

  friend bool operator==(const PersistedRelayState&, const PersistedRelayState&) = default;
};

}  // namespace corvane::relay

namespace corvane::json {
template <>
struct Codec<relay::PersistedChannel> {
  static Status read(Reader& r, relay::PersistedChannel& v);
  static void write(Writer& w, const relay::PersistedChannel& v);
};
template <>
struct Codec<relay::PersistedRelayState> {
  static Status read(Reader& r, relay::PersistedRelayState& v);
  static void write(Writer& w, const relay::PersistedRelayState& v);
};
}  // namespace corvane::json

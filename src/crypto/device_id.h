#pragma once
// The identifiers of the companion-device world: a device and the relay account it belongs to are both
// 16-byte UUIDs, written as 36 lower-case hyphenated characters.
#include <string>

#include "base/uuid.h"

namespace corvane::crypto {

using DeviceId = Uuid;
using AccountId = Uuid;

// The form used in log fields and error texts: "DeviceId(" + the lower-case hyphenated UUID + ")".
std::string device_id_debug(const DeviceId& id);

}  // namespace corvane::crypto

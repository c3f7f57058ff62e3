#include "crypto/device_id.h"

namespace corvane::crypto {

std::string device_id_debug(const DeviceId& id) {
  std::string out = "DeviceId(";
  out += id.to_string();
  out += ')';
  return out;
}

}  // namespace corvane::crypto

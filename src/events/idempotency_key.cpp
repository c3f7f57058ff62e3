#include "events/idempotency_key.h"

#include <cstring>
#include <string_view>

#include "base/hash.h"

namespace corvane::events {
namespace {

void feed_length_prefixed(hash::Blake3Hasher& h, const void* data, std::uint64_t size) {
  std::uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(size >> (8 * i));
  h.update(len, sizeof len);
  h.update(data, size);
}

}  // namespace

IdempotencyKey IdempotencyKey::derive(const std::optional<IdempotencySeed>& seed) {
  IdempotencyKey key;
  if (!seed) {
    key.bytes = ids::new_uuid_v7().bytes;
    return key;
  }
  hash::Blake3Hasher h;
  feed_length_prefixed(h, seed->anchor.bytes.data(), seed->anchor.bytes.size());
  feed_length_prefixed(h, seed->namespace_.data(), seed->namespace_.size());
  feed_length_prefixed(h, seed->discriminator.data(), seed->discriminator.size());
  feed_length_prefixed(h, seed->purpose.data(), seed->purpose.size());
  hash::Digest32 d = h.finalize();
  std::memcpy(key.bytes.data(), d.data(), key.bytes.size());
  return key;
}

}  // namespace corvane::events

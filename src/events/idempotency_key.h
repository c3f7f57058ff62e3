#pragma once
// Idempotency keys: the 16 bytes stored with every event, whose unique index makes a repeated append
// refusable. A caller that may repeat one logical append (a resumable outbox, a retry after a crash)
// passes a seed built from stable identifiers of that append; a repeat is then refused with Idempotent,
// which such callers treat as success. Callers without a natural identity pass no seed.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/uuid.h"

namespace corvane::events {

struct IdempotencySeed {
  Uuid anchor;
  std::string namespace_;  // `namespace` is a keyword
  std::string discriminator;
  std::string purpose;
};

struct IdempotencyKey {
  std::array<std::uint8_t, 16> bytes{};

  // With a seed: the first 16 bytes of BLAKE3 over, in this order, u64le(16) anchor, u64le(len) namespace,
  // u64le(len) discriminator, u64le(len) purpose (lengths are byte counts, little-endian), so seeds whose
  // strings differ only in where one ends and the next begins get different keys. The same seed always
  // gives the same key. Without a seed: a fresh version-7 UUID, so keys made one after another increase
  // and are never refused as duplicates. Never fails.
  static IdempotencyKey derive(const std::optional<IdempotencySeed>& seed);

  friend bool operator==(const IdempotencyKey&, const IdempotencyKey&) = default;
};

}  // namespace corvane::events

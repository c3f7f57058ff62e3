#pragma once
// The secrets one browser sign-in makes for itself: random tokens (the OAuth state, the xAI nonce, the
// OpenRouter callback path), the PKCE pair of RFC 7636 (method S256), and the check of the state that
// comes back on the redirect. Every sign-in of the application (the plans, OpenRouter, MCP servers)
// makes them here, so they are written and sized once.
//
//   net::PkcePair pair = net::pkce::new_pair();          // verifier 86 characters, challenge 43
//   std::string state = net::oauth::random_state();      // 43 characters
//   if (net::oauth_callback::state_mismatch(state, returned)) ... refuse the sign-in
//
// Texts are URL-safe Base64 (RFC 4648 section 5) without padding: never "=", "+" or "/".
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::net {

// Fills the span with random bytes. The system source reads getrandom(2); a failure of the operating
// system's random source aborts the process, since no sign-in may go on with predictable values.
// Tests pass a scripted source to pin the texts built from it.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
const RandomSource& system_random();

struct PkcePair {
  std::string verifier;   // 86 characters: 64 random bytes
  std::string challenge;  // 43 characters: SHA-256 of the verifier's ASCII bytes
};

namespace oauth {
// `bytes` random bytes as unpadded URL-safe Base64: 4 characters per 3 bytes, plus 2 for one left-over
// byte or 3 for two (0 → "", 16 → 22, 32 → 43, 64 → 86 characters).
std::string random_token(std::size_t bytes, const RandomSource& random = system_random());
// random_token of 32 bytes: the OAuth "state" and the xAI "nonce".
std::string random_state(const RandomSource& random = system_random());
// Unpadded URL-safe Base64 of the bytes.
std::string base64url(std::span<const std::uint8_t> bytes);
}  // namespace oauth

namespace pkce {
// A fresh verifier (random_token of 64 bytes) and its S256 challenge.
PkcePair new_pair(const RandomSource& random = system_random());
// The S256 challenge of a verifier: unpadded URL-safe Base64 of SHA-256 over its bytes.
std::string challenge_of(std::string_view verifier);
}  // namespace pkce

namespace oauth_callback {
// True when the sign-in must be refused: a state was sent and none came back, or the two differ. Nothing
// sent means nothing to compare (false). Lengths are compared first; equal lengths are compared in time
// that does not depend on where the texts differ.
bool state_mismatch(std::optional<std::string_view> expected, std::optional<std::string_view> returned);
}  // namespace oauth_callback

}  // namespace corvane::net

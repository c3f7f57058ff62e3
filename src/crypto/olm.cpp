#include "crypto/olm.h"

#include <olm/olm.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

namespace corvane::crypto {

namespace {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

// The library's failures that no input can cause (a buffer sized by its own length query, enough random
// bytes) end the process: carrying on would use keys that were never made.
[[noreturn]] void invariant(const char* what, const char* text) {
  std::fprintf(stderr, "olm invariant broken in %s: %s\n", what, text);
  std::abort();
}

::OlmAccount* acc(void* p) { return static_cast<::OlmAccount*>(p); }
::OlmSession* ses(void* p) { return static_cast<::OlmSession*>(p); }

// The library speaks unpadded standard base64.
std::string to_olm_base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

bool from_olm_base64(std::string_view text, Bytes& out) {
  out.resize(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
    return false;
  }
  out.resize(len);
  return true;
}

Key32 key_from_olm_base64(std::string_view text, const char* what) {
  Bytes raw;
  if (!from_olm_base64(text, raw) || raw.size() != 32) invariant(what, "key is not 32 bytes of base64");
  Key32 k;
  std::memcpy(k.data(), raw.data(), 32);
  return k;
}

// Bytes the library decodes in place: a copy that is wiped when done, as it may end up holding secrets.
class Scratch {
 public:
  explicit Scratch(std::string_view text) : bytes_(text.begin(), text.end()) {}
  ~Scratch() { wipe(bytes_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  void* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

class RandomBuffer {
 public:
  explicit RandomBuffer(std::size_t n) : bytes_(n) { random_bytes(bytes_); }
  ~RandomBuffer() { wipe(bytes_); }
  RandomBuffer(const RandomBuffer&) = delete;
  RandomBuffer& operator=(const RandomBuffer&) = delete;
  void* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  Bytes bytes_;
};

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

// --- account -------------------------------------------------------------------------------------------

OlmAccount::OlmAccount() : memory_(new std::uint8_t[olm_account_size()]) {
  ensure_sodium();
  account_ = olm_account(memory_.get());
}

OlmAccount::OlmAccount(OlmAccount&& o) noexcept
    : memory_(std::move(o.memory_)), account_(o.account_), ed25519_(o.ed25519_), curve25519_(o.curve25519_) {
  o.account_ = nullptr;
}

OlmAccount& OlmAccount::operator=(OlmAccount&& o) noexcept {
  if (this != &o) {
    this->~OlmAccount();
    new (this) OlmAccount(std::move(o));
  }
  return *this;
}

OlmAccount::~OlmAccount() {
  if (account_ == nullptr) return;
  olm_clear_account(acc(account_));
  sodium_memzero(memory_.get(), olm_account_size());
  account_ = nullptr;
}

OlmAccount OlmAccount::create() {
  OlmAccount a;
  RandomBuffer random(olm_create_account_random_length(acc(a.account_)));
  if (olm_create_account(acc(a.account_), random.data(), random.size()) == olm_error()) {
    invariant("olm_create_account", olm_account_last_error(acc(a.account_)));
  }
  a.read_identity_keys();
  return a;
}

std::expected<OlmAccount, std::string> OlmAccount::unpickle(std::string_view pickle, const PickleKey& key) {
  OlmAccount a;
  Scratch buf(pickle);
  if (olm_unpickle_account(acc(a.account_), key.data(), key.size(), buf.data(), buf.size()) == olm_error()) {
    return std::unexpected(std::string(olm_account_last_error(acc(a.account_))));
  }
  a.read_identity_keys();
  return a;
}

void OlmAccount::read_identity_keys() {
  std::string text(olm_account_identity_keys_length(acc(account_)), '\0');
  const std::size_t n = olm_account_identity_keys(acc(account_), text.data(), text.size());
  if (n == olm_error()) invariant("olm_account_identity_keys", olm_account_last_error(acc(account_)));
  text.resize(n);
  const auto keys = nlohmann::json::parse(text, nullptr, false);
  if (!keys.is_object() || !keys.contains("ed25519") || !keys.contains("curve25519")) {
    invariant("olm_account_identity_keys", "unexpected form");
  }
  ed25519_ = key_from_olm_base64(keys["ed25519"].get<std::string>(), "ed25519 identity key");
  curve25519_ = key_from_olm_base64(keys["curve25519"].get<std::string>(), "curve25519 identity key");
}

std::string OlmAccount::pickle(const PickleKey& key) const {
  std::string out(olm_pickle_account_length(acc(account_)), '\0');
  const std::size_t n = olm_pickle_account(acc(account_), key.data(), key.size(), out.data(), out.size());
  if (n == olm_error()) invariant("olm_pickle_account", olm_account_last_error(acc(account_)));
  out.resize(n);
  return out;
}

Signature64 OlmAccount::sign(std::span<const std::uint8_t> message) const {
  std::string text(olm_account_signature_length(acc(account_)), '\0');
  const std::size_t n = olm_account_sign(acc(account_), message.data(), message.size(), text.data(), text.size());
  if (n == olm_error()) invariant("olm_account_sign", olm_account_last_error(acc(account_)));
  text.resize(n);
  Bytes raw;
  if (!from_olm_base64(text, raw) || raw.size() != 64) invariant("olm_account_sign", "signature is not 64 bytes");
  Signature64 sig;
  std::memcpy(sig.data(), raw.data(), 64);
  return sig;
}

Key32 OlmAccount::generate_one_time_key() {
  RandomBuffer random(olm_account_generate_one_time_keys_random_length(acc(account_), 1));
  if (olm_account_generate_one_time_keys(acc(account_), 1, random.data(), random.size()) == olm_error()) {
    invariant("olm_account_generate_one_time_keys", olm_account_last_error(acc(account_)));
  }
  std::string text(olm_account_one_time_keys_length(acc(account_)), '\0');
  const std::size_t n = olm_account_one_time_keys(acc(account_), text.data(), text.size());
  if (n == olm_error()) invariant("olm_account_one_time_keys", olm_account_last_error(acc(account_)));
  text.resize(n);
  // Keys are marked published after every generation, so the unpublished ones are exactly the new one.
  const auto keys = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!keys.is_object() || !keys.contains("curve25519") || !keys["curve25519"].is_object() ||
      keys["curve25519"].size() != 1) {
    invariant("olm_account_one_time_keys", "not exactly one new key");
  }
  const Key32 key = key_from_olm_base64(keys["curve25519"].begin().value().get<std::string>(), "one-time key");
  olm_account_mark_keys_as_published(acc(account_));
  return key;
}

// --- session -------------------------------------------------------------------------------------------

OlmSession::OlmSession() : memory_(new std::uint8_t[olm_session_size()]) {
  ensure_sodium();
  session_ = olm_session(memory_.get());
}

OlmSession::OlmSession(OlmSession&& o) noexcept : memory_(std::move(o.memory_)), session_(o.session_) {
  o.session_ = nullptr;
}

OlmSession& OlmSession::operator=(OlmSession&& o) noexcept {
  if (this != &o) {
    this->~OlmSession();
    new (this) OlmSession(std::move(o));
  }
  return *this;
}

OlmSession::~OlmSession() {
  if (session_ == nullptr) return;
  olm_clear_session(ses(session_));
  sodium_memzero(memory_.get(), olm_session_size());
  session_ = nullptr;
}

std::expected<OlmSession, std::string> OlmSession::outbound(const OlmAccount& account, const Key32& their_identity,
                                                            const Key32& their_one_time_key) {
  OlmSession s;
  const std::string identity = to_olm_base64(their_identity);
  const std::string one_time = to_olm_base64(their_one_time_key);
  RandomBuffer random(olm_create_outbound_session_random_length(ses(s.session_)));
  if (olm_create_outbound_session(ses(s.session_), acc(account.account_), identity.data(), identity.size(),
                                  one_time.data(), one_time.size(), random.data(),
                                  random.size()) == olm_error()) {
    return std::unexpected(std::string(olm_session_last_error(ses(s.session_))));
  }
  return s;
}

std::expected<OlmSession::Inbound, std::string> OlmSession::inbound(OlmAccount& account, const Key32& their_identity,
                                                                    std::span<const std::uint8_t> pre_key_body) {
  OlmSession s;
  const std::string identity = to_olm_base64(their_identity);
  const std::string message = to_olm_base64(pre_key_body);
  {
    Scratch buf(message);
    if (olm_create_inbound_session_from(ses(s.session_), acc(account.account_), identity.data(), identity.size(),
                                        buf.data(), buf.size()) == olm_error()) {
      return std::unexpected(std::string(olm_session_last_error(ses(s.session_))));
    }
  }
  // The caller read the sender's key out of the message itself; the library must agree with it.
  if (!s.matches_inbound(their_identity, pre_key_body)) {
    return std::unexpected(std::string("pre-key message does not match the session made from it"));
  }
  auto plaintext = s.decrypt(0, pre_key_body);
  if (!plaintext) return std::unexpected(std::move(plaintext.error().text));
  if (olm_remove_one_time_keys(acc(account.account_), ses(s.session_)) == olm_error()) {
    wipe(*plaintext);
    return std::unexpected(std::string(olm_account_last_error(acc(account.account_))));
  }
  return Inbound{std::move(s), std::move(*plaintext)};
}

std::expected<OlmSession, std::string> OlmSession::unpickle(std::string_view pickle, const PickleKey& key) {
  OlmSession s;
  Scratch buf(pickle);
  if (olm_unpickle_session(ses(s.session_), key.data(), key.size(), buf.data(), buf.size()) == olm_error()) {
    return std::unexpected(std::string(olm_session_last_error(ses(s.session_))));
  }
  return s;
}

std::string OlmSession::pickle(const PickleKey& key) const {
  std::string out(olm_pickle_session_length(ses(session_)), '\0');
  const std::size_t n = olm_pickle_session(ses(session_), key.data(), key.size(), out.data(), out.size());
  if (n == olm_error()) invariant("olm_pickle_session", olm_session_last_error(ses(session_)));
  out.resize(n);
  return out;
}

std::expected<OlmMessage, std::string> OlmSession::encrypt(std::span<const std::uint8_t> plaintext) {
  const std::size_t type = olm_encrypt_message_type(ses(session_));
  if (type == olm_error()) return std::unexpected(std::string(olm_session_last_error(ses(session_))));
  RandomBuffer random(olm_encrypt_random_length(ses(session_)));
  std::string text(olm_encrypt_message_length(ses(session_), plaintext.size()), '\0');
  const std::size_t n = olm_encrypt(ses(session_), plaintext.data(), plaintext.size(), random.data(), random.size(),
                                    text.data(), text.size());
  if (n == olm_error()) return std::unexpected(std::string(olm_session_last_error(ses(session_))));
  text.resize(n);
  OlmMessage m{type, {}};
  if (!from_olm_base64(text, m.body)) invariant("olm_encrypt", "message is not base64");
  return m;
}

std::expected<Bytes, OlmDecryptFailure> OlmSession::decrypt(std::size_t type, std::span<const std::uint8_t> body) {
  if (type != OLM_MESSAGE_TYPE_PRE_KEY && type != OLM_MESSAGE_TYPE_MESSAGE) {
    return std::unexpected(OlmDecryptFailure{true, "unknown message type " + std::to_string(type)});
  }
  const std::string message = to_olm_base64(body);
  std::size_t max = 0;
  {
    Scratch buf(message);
    max = olm_decrypt_max_plaintext_length(ses(session_), type, buf.data(), buf.size());
    if (max == olm_error()) {
      return std::unexpected(OlmDecryptFailure{true, olm_session_last_error(ses(session_))});
    }
  }
  Bytes plaintext(max);
  Scratch buf(message);
  const std::size_t n = olm_decrypt(ses(session_), type, buf.data(), buf.size(), plaintext.data(), plaintext.size());
  if (n == olm_error()) {
    wipe(plaintext);
    return std::unexpected(OlmDecryptFailure{false, olm_session_last_error(ses(session_))});
  }
  plaintext.resize(n);
  return plaintext;
}

bool OlmSession::matches_inbound(const Key32& their_identity, std::span<const std::uint8_t> pre_key_body) {
  const std::string identity = to_olm_base64(their_identity);
  Scratch buf(to_olm_base64(pre_key_body));
  return olm_matches_inbound_session_from(ses(session_), identity.data(), identity.size(), buf.data(), buf.size()) ==
         1;
}

}  // namespace corvane::crypto

#include "crypto/pairing.h"

#include <algorithm>
#include <optional>

#include "base/json/codec.h"
#include "base/try.h"
#include "crypto/statements.h"

namespace corvane::crypto {

namespace {

constexpr json::FieldDesc kQrFields[] = {
    json::field<&PairingQr::v>("v"),
    json::field<&PairingQr::relay_url>("relayUrl"),
    json::field<&PairingQr::account_id>("accountId"),
    json::field<&PairingQr::rendezvous_id>("rendezvousId"),
    json::field<&PairingQr::pair_token>("pairToken"),
    json::field<&PairingQr::host_device_id>("hostDeviceId"),
    json::field<&PairingQr::host_signing_key>("hostSigningKey"),
    json::field<&PairingQr::host_exchange_key>("hostExchangeKey"),
    json::field<&PairingQr::host_one_time_key>("hostOneTimeKey"),
};
constexpr json::RecordDesc kQr = json::record("struct PairingQr", kQrFields);

constexpr json::FieldDesc kHelloFields[] = {
    json::field<&GuestHello::device_id>("deviceId"),
    json::field<&GuestHello::label>("label"),
    json::field<&GuestHello::signing_key>("signingKey"),
    json::field<&GuestHello::exchange_key>("exchangeKey"),
    json::field<&GuestHello::signature>("signature"),
};
constexpr json::RecordDesc kHello = json::record("struct GuestHello", kHelloFields);

struct Welcome {
  DeviceSetState device_set;
  static const json::RecordDesc& json_record();
};
constexpr json::FieldDesc kWelcomeFields[] = {
    json::field<&Welcome::device_set>("deviceSet"),
};
constexpr json::RecordDesc kWelcome = json::record("struct Welcome", kWelcomeFields);
const json::RecordDesc& Welcome::json_record() { return kWelcome; }

std::string account_display(const AccountId& id) { return "AccountId(" + id.to_string() + ")"; }

PairingError error(PairingError::Kind kind, std::string detail = {}) {
  PairingError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

PairingError channel_error(ChannelError c) {
  PairingError e = error(PairingError::Kind::Channel);
  e.channel = std::move(c);
  return e;
}

// A protobuf-style varint of at most 64 bits.
bool read_varint(std::span<const std::uint8_t> in, std::size_t& pos, std::uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= in.size()) return false;
    const std::uint8_t b = in[pos++];
    out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

const json::RecordDesc& PairingQr::json_record() { return kQr; }
const json::RecordDesc& GuestHello::json_record() { return kHello; }

std::string PairingError::message() const {
  switch (kind) {
    case Kind::UnsupportedQrVersion:
      return "QR version " + std::to_string(qr_version) + " is not supported (this device speaks v" +
             std::to_string(kPairingQrVersion) + ")";
    case Kind::BadQrHostKey: return "QR host signing key is not a well-formed Ed25519 public key";
    case Kind::KeyValidation: return "key failed validation: " + key_check.message();
    case Kind::WelcomeSetInvalid: return "welcomed device set failed verification: " + device_set.message();
    case Kind::SessionCreation: return "olm session creation failed: " + detail;
    case Kind::Channel: return "channel error: " + channel.message();
    case Kind::NotPreKey: return "first pairing payload is not an olm pre-key message";
    case Kind::HelloJson: return "hello is not valid JSON: " + detail;
    case Kind::HelloKeyMismatch: return "hello's exchange key differs from the olm session's identity key";
    case Kind::HelloUndecodable: return "hello carries undecodable key or signature material";
    case Kind::HelloBadSignature: return "hello self-signature does not verify";
    case Kind::WelcomeJson: return "welcome is not valid JSON: " + detail;
    case Kind::WelcomeWrongAccount:
      return "welcomed device set is for account " + account_display(set_account) + ", not the scanned " +
             account_display(scanned_account);
    case Kind::WelcomeNotEnrolled: return "welcomed device set does not enroll this device";
  }
  return "pairing error";
}

PairingQr pairing_qr(DeviceIdentity& identity, std::string relay_url, const AccountId& account,
                     const Uuid& rendezvous_id, std::string pair_token) {
  const Key32 one_time = identity.new_one_time_key();
  return PairingQr{kPairingQrVersion,     std::move(relay_url),    account,
                   rendezvous_id,         std::move(pair_token),   identity.device_id(),
                   identity.signing_key(), identity.exchange_key(), encode_key_text(one_time)};
}

std::expected<Key32, std::string> pre_key_sender_key(std::span<const std::uint8_t> body) {
  if (body.empty()) return std::unexpected(std::string("empty pre-key message"));
  if (body[0] != 3) return std::unexpected("unsupported pre-key message version " + std::to_string(body[0]));
  std::optional<std::span<const std::uint8_t>> one_time, base, identity, message;
  std::size_t pos = 1;
  while (pos < body.size()) {
    std::uint64_t tag = 0;
    if (!read_varint(body, pos, tag)) return std::unexpected(std::string("truncated field tag"));
    std::uint64_t value = 0;
    if ((tag & 7) == 0) {
      if (!read_varint(body, pos, value)) return std::unexpected(std::string("truncated varint field"));
      continue;
    }
    if ((tag & 7) != 2) return std::unexpected("field tag " + std::to_string(tag) + " has an unknown encoding");
    if (!read_varint(body, pos, value) || value > body.size() - pos) {
      return std::unexpected("field tag " + std::to_string(tag) + " runs past the end");
    }
    const auto field = body.subspan(pos, value);
    pos += value;
    if (tag == 0x0a) one_time = field;
    if (tag == 0x12) base = field;
    if (tag == 0x1a) identity = field;
    if (tag == 0x22) message = field;
  }
  if (!one_time || !base || !identity || !message) return std::unexpected(std::string("pre-key message lacks a field"));
  if (identity->size() != 32) return std::unexpected("identity key of " + std::to_string(identity->size()) + " bytes");
  Key32 key;
  std::copy(identity->begin(), identity->end(), key.begin());
  return key;
}

std::expected<AcceptedHello, PairingError> accept_first_payload(DeviceIdentity& identity, const AccountId& account,
                                                                std::span<const std::uint8_t> payload) {
  using K = PairingError::Kind;
  const auto opened = envelope::open(payload);
  if (!opened) return std::unexpected(channel_error(ChannelError{ChannelError::Kind::BadEnvelope, {}, opened.error()}));
  const auto undecodable = [](std::string text) {
    return channel_error(ChannelError{ChannelError::Kind::UndecodableMessage, std::move(text), {}});
  };
  if (opened->type > 1) return std::unexpected(undecodable("unknown message type " + std::to_string(opened->type)));
  if (opened->type != 0) return std::unexpected(error(K::NotPreKey));
  const Key32 sender = TRY_MAP(pre_key_sender_key(opened->body), undecodable);
  if (is_small_order(sender)) {
    PairingError e = error(K::KeyValidation);
    e.key_check = KeyCheckError{KeyCheckError::Kind::SmallOrder, {}};
    return std::unexpected(std::move(e));
  }
  auto inbound = TRY_MAP(OlmSession::inbound(identity.account(), sender, opened->body),
                         [](std::string text) { return error(K::SessionCreation, std::move(text)); });

  const std::string_view text(reinterpret_cast<const char*>(inbound.plaintext.data()), inbound.plaintext.size());
  auto hello = json::from_json<GuestHello>(text);
  wipe(inbound.plaintext);
  if (!hello) return std::unexpected(error(K::HelloJson, hello.error().message()));

  const auto bad_material = [](const KeyDecodeError&) { return error(K::HelloUndecodable); };
  const Key32 exchange = TRY_MAP(decode_key(hello->exchange_key), bad_material);
  if (exchange != sender) return std::unexpected(error(K::HelloKeyMismatch));
  const Key32 signing = TRY_MAP(decode_key(hello->signing_key), bad_material);
  if (!is_ed25519_point(signing)) return std::unexpected(error(K::HelloUndecodable));
  const Signature64 signature = TRY_MAP(decode_signature(hello->signature), bad_material);
  if (!is_ed25519_signature(signature)) return std::unexpected(error(K::HelloUndecodable));
  const auto statement = guest_hello_statement(account, hello->device_id, exchange, signing);
  if (!verify_ed25519(signing, statement, signature)) return std::unexpected(error(K::HelloBadSignature));

  PeerDevice peer{hello->device_id, hello->signing_key, hello->exchange_key};
  return AcceptedHello{std::move(inbound.session), std::move(peer), std::move(*hello)};
}

std::expected<Bytes, PairingError> seal_welcome(PeerChannel& channel, const DeviceSetState& set) {
  return TRY_MAP(channel.encrypt_text(json::to_json(Welcome{set})), channel_error);
}

std::expected<void, PairingError> check_pairing_qr(const PairingQr& qr) {
  if (qr.v != kPairingQrVersion) {
    PairingError e = error(PairingError::Kind::UnsupportedQrVersion);
    e.qr_version = qr.v;
    return std::unexpected(std::move(e));
  }
  const auto key = decode_key(qr.host_signing_key);
  if (!key || !is_ed25519_point(*key)) return std::unexpected(error(PairingError::Kind::BadQrHostKey));
  return {};
}

std::expected<DeviceSetState, PairingError> open_welcome(std::string_view plaintext, const AccountId& scanned,
                                                         const DeviceId& own_device) {
  auto welcome = json::from_json<Welcome>(plaintext);
  if (!welcome) return std::unexpected(error(PairingError::Kind::WelcomeJson, welcome.error().message()));
  DeviceSetState& set = welcome->device_set;
  if (auto ok = set.verify(); !ok) {
    PairingError e = error(PairingError::Kind::WelcomeSetInvalid);
    e.device_set = std::move(ok.error());
    return std::unexpected(std::move(e));
  }
  if (set.account_id != scanned) {
    PairingError e = error(PairingError::Kind::WelcomeWrongAccount);
    e.set_account = set.account_id;
    e.scanned_account = scanned;
    return std::unexpected(std::move(e));
  }
  for (const DeviceRecord& r : set.devices) {
    if (r.device_id == own_device) return std::move(set);
  }
  return std::unexpected(error(PairingError::Kind::WelcomeNotEnrolled));
}

}  // namespace corvane::crypto

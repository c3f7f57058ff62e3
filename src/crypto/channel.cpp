#include "crypto/channel.h"

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "base/json/roads.h"
#include "base/try.h"

namespace corvane::crypto {

namespace {

constexpr json::FieldDesc kPeerFields[] = {
    json::field<&PeerDevice::device_id>("deviceId"),
    json::field<&PeerDevice::signing_key>("signingKey"),
    json::field<&PeerDevice::exchange_key>("exchangeKey"),
};
constexpr json::RecordDesc kPeer = json::record("struct PeerDevice", kPeerFields);

struct ChannelPickle {
  PeerDevice peer;
  std::string session;
  static const json::RecordDesc& json_record();
};
constexpr json::FieldDesc kPickleFields[] = {
    json::field<&ChannelPickle::peer>("peer"),
    json::field<&ChannelPickle::session>("session"),
};
constexpr json::RecordDesc kPickle = json::record("struct ChannelPickle", kPickleFields);
const json::RecordDesc& ChannelPickle::json_record() { return kPickle; }

ChannelError channel_error(ChannelError::Kind kind, std::string detail) { return ChannelError{kind, std::move(detail), {}}; }

}  // namespace

const json::RecordDesc& PeerDevice::json_record() { return kPeer; }

std::string EnvelopeError::message() const {
  if (kind == Kind::TooShort) return "envelope too short: " + std::to_string(length) + " bytes";
  return "unsupported envelope version " + std::to_string(version);
}

std::string ChannelError::message() const {
  switch (kind) {
    case Kind::Encrypt: return "encrypt failed: " + detail;
    case Kind::Decrypt: return "decrypt failed: " + detail;
    case Kind::BadEnvelope: return "bad envelope: " + envelope.message();
    case Kind::UndecodableMessage: return "undecodable olm message: " + detail;
    case Kind::MessageTypeOverflow: return "olm produced a message type that does not fit the envelope";
    case Kind::PayloadJson: return "payload JSON: " + detail;
    case Kind::NotAnObject: return "payload plaintext is not a JSON object";
  }
  return "channel error";
}

std::string ChannelPickleError::message() const {
  return (kind == Kind::Malformed ? "malformed channel pickle: " : "session unpickle failed: ") + detail;
}

namespace envelope {

Bytes seal(std::uint8_t type, std::span<const std::uint8_t> body) {
  Bytes out;
  out.reserve(body.size() + 2);
  out.push_back(kVersion);
  out.push_back(type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::expected<Opened, EnvelopeError> open(std::span<const std::uint8_t> envelope) {
  if (envelope.size() < 2) return std::unexpected(EnvelopeError{EnvelopeError::Kind::TooShort, envelope.size(), 0});
  if (envelope[0] != kVersion) {
    return std::unexpected(EnvelopeError{EnvelopeError::Kind::UnsupportedVersion, 0, envelope[0]});
  }
  return Opened{envelope[1], envelope.subspan(2)};
}

}  // namespace envelope

std::expected<PeerChannel, ChannelPickleError> PeerChannel::from_pickle(std::string_view text, const PickleKey& key) {
  auto form = json::from_json<ChannelPickle>(text);
  if (!form) return std::unexpected(ChannelPickleError{ChannelPickleError::Kind::Malformed, form.error().message()});
  auto session = OlmSession::unpickle(form->session, key);
  if (!session) return std::unexpected(ChannelPickleError{ChannelPickleError::Kind::Unpickle, std::move(session.error())});
  return PeerChannel(std::move(form->peer), std::move(*session));
}

std::string PeerChannel::to_pickle(const PickleKey& key) const {
  return json::to_json(ChannelPickle{peer_, session_.pickle(key)});
}

std::expected<Bytes, ChannelError> PeerChannel::encrypt(std::span<const std::uint8_t> plaintext) {
  auto message = session_.encrypt(plaintext);
  if (!message) return std::unexpected(channel_error(ChannelError::Kind::Encrypt, std::move(message.error())));
  if (message->type > 255) return std::unexpected(channel_error(ChannelError::Kind::MessageTypeOverflow, {}));
  return envelope::seal(static_cast<std::uint8_t>(message->type), message->body);
}

std::expected<Bytes, ChannelError> PeerChannel::decrypt(std::span<const std::uint8_t> bytes) {
  const auto opened = envelope::open(bytes);
  if (!opened) return std::unexpected(ChannelError{ChannelError::Kind::BadEnvelope, {}, opened.error()});
  auto plaintext = session_.decrypt(opened->type, opened->body);
  if (!plaintext) {
    const auto kind = plaintext.error().undecodable ? ChannelError::Kind::UndecodableMessage : ChannelError::Kind::Decrypt;
    return std::unexpected(channel_error(kind, std::move(plaintext.error().text)));
  }
  return std::move(*plaintext);
}

std::expected<Bytes, ChannelError> PeerChannel::encrypt_text(std::string text) {
  auto out = encrypt(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  wipe(text);
  return out;
}

std::expected<nlohmann::json, ChannelError> PeerChannel::decrypt_payload(std::span<const std::uint8_t> envelope) {
  Bytes plaintext = TRY(decrypt(envelope));
  auto value = json::parse_document(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  wipe(plaintext);
  if (!value) return std::unexpected(channel_error(ChannelError::Kind::PayloadJson, value.error().message()));
  if (!value->is_object()) return std::unexpected(channel_error(ChannelError::Kind::NotAnObject, {}));
  return std::move(*value);
}

}  // namespace corvane::crypto

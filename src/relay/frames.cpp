#include "relay/frames.h"

#include <array>

#include "relay/tagged_frame.h"

namespace corvane::relay {

namespace {

using json::field;
using json::Presence;
using json::WriteRule;
using C = ClientToRelay;
using R = RelayToClient;

struct CodeName {
  std::string_view name;
  std::string_view wire;
};
constexpr std::array<CodeName, 15> kCodes{{
    {"AuthRequired", "auth_required"},
    {"AuthFailed", "auth_failed"},
    {"UnsupportedProto", "unsupported_proto"},
    {"BadFrame", "bad_frame"},
    {"UnknownDevice", "unknown_device"},
    {"DeviceExists", "device_exists"},
    {"BadCertificate", "bad_certificate"},
    {"UnknownRecipient", "unknown_recipient"},
    {"PayloadTooLarge", "payload_too_large"},
    {"RateLimited", "rate_limited"},
    {"QueueFull", "queue_full"},
    {"PairNotFound", "pair_not_found"},
    {"PairExpired", "pair_expired"},
    {"Internal", "internal"},
    {"Unknown", "unknown"},
}};

constexpr std::array<std::string_view, 4> kReasons{"completed", "expired", "peer_left", "unknown"};

constexpr std::string_view kPushPlatformNames[] = {"apns", "fcm", "unknown"};
constexpr json::EnumDesc kPushPlatform{"PushPlatform", kPushPlatformNames};

// --- client frames ---------------------------------------------------------------------------------------
constexpr json::FieldDesc kHello[] = {
    u16_field<&C::Hello::proto>("proto"),
    hyphenated_uuid_field<&C::Hello::account_id>("accountId"),
    hyphenated_uuid_field<&C::Hello::device_id>("deviceId"),
    field<&C::Hello::app_version>("appVersion", Presence::Optional, WriteRule::OmitWhenDefault),
};
constexpr json::FieldDesc kAuthProof[] = {field<&C::AuthProof::signature>("signature")};
constexpr json::FieldDesc kCreateAccount[] = {
    field<&C::CreateAccount::tag>("tag"),
    u16_field<&C::CreateAccount::proto>("proto"),
    hyphenated_uuid_field<&C::CreateAccount::device_id>("deviceId"),
    field<&C::CreateAccount::signing_key>("signingKey"),
    field<&C::CreateAccount::app_version>("appVersion", Presence::Optional, WriteRule::OmitWhenDefault),
};
constexpr json::FieldDesc kPairOpen[] = {field<&C::PairOpen::tag>("tag")};
constexpr json::FieldDesc kPairJoin[] = {
    u16_field<&C::PairJoin::proto>("proto"),
    hyphenated_uuid_field<&C::PairJoin::rendezvous_id>("rendezvousId"),
    field<&C::PairJoin::pair_token>("pairToken"),
};
constexpr json::FieldDesc kClientPairPayload[] = {bytes_field<&C::PairPayload::bytes>("bytes")};
constexpr json::FieldDesc kEnrollDevice[] = {
    field<&C::EnrollDevice::tag>("tag"),
    hyphenated_uuid_field<&C::EnrollDevice::device_id>("deviceId"),
    field<&C::EnrollDevice::signing_key>("signingKey"),
    field<&C::EnrollDevice::exchange_key>("exchangeKey"),
    field<&C::EnrollDevice::certificate>("certificate"),
};
constexpr json::FieldDesc kRevokeDevice[] = {
    field<&C::RevokeDevice::tag>("tag"),
    hyphenated_uuid_field<&C::RevokeDevice::device_id>("deviceId"),
    field<&C::RevokeDevice::certificate>("certificate"),
};
constexpr json::FieldDesc kDeleteAccount[] = {
    field<&C::DeleteAccount::tag>("tag"),
    field<&C::DeleteAccount::certificate>("certificate"),
};
constexpr json::FieldDesc kSend[] = {
    hyphenated_uuid_field<&C::Send::to_device>("toDevice"),
    bytes_field<&C::Send::ciphertext>("ciphertext"),
    field<&C::Send::notify>("notify", Presence::Defaulted, WriteRule::OmitWhenDefault),
};
constexpr json::FieldDesc kStream[] = {
    hyphenated_uuid_field<&C::Stream::to_device>("toDevice"),
    bytes_field<&C::Stream::ciphertext>("ciphertext"),
};
constexpr json::FieldDesc kAck[] = {field<&C::Ack::seq>("seq")};
constexpr json::FieldDesc kResume[] = {field<&C::Resume::last_seq>("lastSeq")};
constexpr json::FieldDesc kRegisterPushToken[] = {
    field<&C::RegisterPushToken::tag>("tag"),
    field<&C::RegisterPushToken::platform>("platform"),
    field<&C::RegisterPushToken::token>("token"),
};
constexpr json::FieldDesc kPong[] = {field<&C::Pong::ts>("ts")};

constexpr json::RecordDesc kHelloRec = json::record("struct variant ClientToRelay::Hello", kHello);
constexpr json::RecordDesc kAuthProofRec = json::record("struct variant ClientToRelay::AuthProof", kAuthProof);
constexpr json::RecordDesc kCreateAccountRec = json::record("struct variant ClientToRelay::CreateAccount", kCreateAccount);
constexpr json::RecordDesc kPairOpenRec = json::record("struct variant ClientToRelay::PairOpen", kPairOpen);
constexpr json::RecordDesc kPairJoinRec = json::record("struct variant ClientToRelay::PairJoin", kPairJoin);
constexpr json::RecordDesc kClientPairPayloadRec =
    json::record("struct variant ClientToRelay::PairPayload", kClientPairPayload);
constexpr json::RecordDesc kEnrollDeviceRec = json::record("struct variant ClientToRelay::EnrollDevice", kEnrollDevice);
constexpr json::RecordDesc kRevokeDeviceRec = json::record("struct variant ClientToRelay::RevokeDevice", kRevokeDevice);
constexpr json::RecordDesc kDeleteAccountRec = json::record("struct variant ClientToRelay::DeleteAccount", kDeleteAccount);
constexpr json::RecordDesc kSendRec = json::record("struct variant ClientToRelay::Send", kSend);
constexpr json::RecordDesc kStreamRec = json::record("struct variant ClientToRelay::Stream", kStream);
constexpr json::RecordDesc kAckRec = json::record("struct variant ClientToRelay::Ack", kAck);
constexpr json::RecordDesc kResumeRec = json::record("struct variant ClientToRelay::Resume", kResume);
constexpr json::RecordDesc kRegisterPushTokenRec =
    json::record("struct variant ClientToRelay::RegisterPushToken", kRegisterPushToken);
constexpr json::RecordDesc kPongRec = json::record("struct variant ClientToRelay::Pong", kPong);

constexpr std::string_view kClientNames[] = {"hello",        "authProof",    "createAccount", "pairOpen",
                                             "pairJoin",     "pairPayload",  "enrollDevice",  "revokeDevice",
                                             "deleteAccount", "send",        "stream",        "ack",
                                             "resume",       "registerPushToken", "pong"};
constexpr json::TaggedVariantDesc kClientVariants[] = {
    json::tagged_struct("hello", kHelloRec),
    json::tagged_struct("authProof", kAuthProofRec),
    json::tagged_struct("createAccount", kCreateAccountRec),
    json::tagged_struct("pairOpen", kPairOpenRec),
    json::tagged_struct("pairJoin", kPairJoinRec),
    json::tagged_struct("pairPayload", kClientPairPayloadRec),
    json::tagged_struct("enrollDevice", kEnrollDeviceRec),
    json::tagged_struct("revokeDevice", kRevokeDeviceRec),
    json::tagged_struct("deleteAccount", kDeleteAccountRec),
    json::tagged_struct("send", kSendRec),
    json::tagged_struct("stream", kStreamRec),
    json::tagged_struct("ack", kAckRec),
    json::tagged_struct("resume", kResumeRec),
    json::tagged_struct("registerPushToken", kRegisterPushTokenRec),
    json::tagged_struct("pong", kPongRec),
};
constexpr json::InternallyTaggedDesc kClient = json::internally_tagged<&ClientToRelay::kind>(
    "type", "internally tagged enum ClientToRelay", json::EnumDesc{"ClientToRelay", kClientNames}, kClientVariants);

// --- relay frames ----------------------------------------------------------------------------------------
constexpr json::FieldDesc kChallenge[] = {bytes_field<&R::Challenge::nonce>("nonce")};
constexpr json::FieldDesc kAuthOk[] = {field<&R::AuthOk::last_seq>("lastSeq"), field<&R::AuthOk::queue_len>("queueLen")};
constexpr json::FieldDesc kAccountCreated[] = {
    field<&R::AccountCreated::tag>("tag"),
    hyphenated_uuid_field<&R::AccountCreated::account_id>("accountId"),
};
constexpr json::FieldDesc kOk[] = {field<&R::Ok::tag>("tag")};
constexpr json::FieldDesc kErr[] = {
    field<&R::Err::tag>("tag", Presence::Optional, WriteRule::OmitWhenDefault),
    field<&R::Err::code>("code"),
    field<&R::Err::message>("message"),
};
constexpr json::FieldDesc kPairReady[] = {
    field<&R::PairReady::tag>("tag"),
    hyphenated_uuid_field<&R::PairReady::rendezvous_id>("rendezvousId"),
    field<&R::PairReady::pair_token>("pairToken"),
    field<&R::PairReady::expires_in_secs>("expiresInSecs"),
};
constexpr json::FieldDesc kRelayPairPayload[] = {bytes_field<&R::PairPayload::bytes>("bytes")};
constexpr json::FieldDesc kPairClosed[] = {field<&R::PairClosed::reason>("reason")};
constexpr json::FieldDesc kQueued[] = {
    hyphenated_uuid_field<&R::Queued::from_device>("fromDevice"),
    field<&R::Queued::seq>("seq"),
    bytes_field<&R::Queued::ciphertext>("ciphertext"),
};
constexpr json::FieldDesc kStreamed[] = {
    hyphenated_uuid_field<&R::Streamed::from_device>("fromDevice"),
    bytes_field<&R::Streamed::ciphertext>("ciphertext"),
};
constexpr json::FieldDesc kPeerPresence[] = {
    hyphenated_uuid_field<&R::PeerPresence::device_id>("deviceId"),
    field<&R::PeerPresence::online>("online"),
    field<&R::PeerPresence::app_version>("appVersion", Presence::Optional, WriteRule::OmitWhenDefault),
};
constexpr json::FieldDesc kPing[] = {field<&R::Ping::ts>("ts")};

constexpr json::RecordDesc kChallengeRec = json::record("struct variant RelayToClient::Challenge", kChallenge);
constexpr json::RecordDesc kAuthOkRec = json::record("struct variant RelayToClient::AuthOk", kAuthOk);
constexpr json::RecordDesc kAccountCreatedRec = json::record("struct variant RelayToClient::AccountCreated", kAccountCreated);
constexpr json::RecordDesc kOkRec = json::record("struct variant RelayToClient::Ok", kOk);
constexpr json::RecordDesc kErrRec = json::record("struct variant RelayToClient::Err", kErr);
constexpr json::RecordDesc kPairReadyRec = json::record("struct variant RelayToClient::PairReady", kPairReady);
constexpr json::RecordDesc kRelayPairPayloadRec = json::record("struct variant RelayToClient::PairPayload", kRelayPairPayload);
constexpr json::RecordDesc kPairClosedRec = json::record("struct variant RelayToClient::PairClosed", kPairClosed);
constexpr json::RecordDesc kQueuedRec = json::record("struct variant RelayToClient::Queued", kQueued);
constexpr json::RecordDesc kStreamedRec = json::record("struct variant RelayToClient::Streamed", kStreamed);
constexpr json::RecordDesc kPeerPresenceRec = json::record("struct variant RelayToClient::PeerPresence", kPeerPresence);
constexpr json::RecordDesc kPingRec = json::record("struct variant RelayToClient::Ping", kPing);

constexpr std::string_view kRelayNames[] = {"challenge",   "authOk",     "accountCreated", "ok",
                                            "err",         "pairReady",  "pairPayload",    "pairClosed",
                                            "queued",      "streamed",   "peerPresence",   "ping"};
constexpr json::TaggedVariantDesc kRelayVariants[] = {
    json::tagged_struct("challenge", kChallengeRec),
    json::tagged_struct("authOk", kAuthOkRec),
    json::tagged_struct("accountCreated", kAccountCreatedRec),
    json::tagged_struct("ok", kOkRec),
    json::tagged_struct("err", kErrRec),
    json::tagged_struct("pairReady", kPairReadyRec),
    json::tagged_struct("pairPayload", kRelayPairPayloadRec),
    json::tagged_struct("pairClosed", kPairClosedRec),
    json::tagged_struct("queued", kQueuedRec),
    json::tagged_struct("streamed", kStreamedRec),
    json::tagged_struct("peerPresence", kPeerPresenceRec),
    json::tagged_struct("ping", kPingRec),
};
constexpr json::InternallyTaggedDesc kRelay = json::internally_tagged<&RelayToClient::kind>(
    "type", "internally tagged enum RelayToClient", json::EnumDesc{"RelayToClient", kRelayNames}, kRelayVariants);

}  // namespace

std::string_view relay_error_code_name(RelayErrorCode code) { return kCodes[static_cast<std::size_t>(code)].name; }
std::string_view relay_error_code_wire(RelayErrorCode code) { return kCodes[static_cast<std::size_t>(code)].wire; }
RelayErrorCode relay_error_code_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i].wire == text) return static_cast<RelayErrorCode>(i);
  }
  return RelayErrorCode::Unknown;
}

std::string_view pair_close_reason_wire(PairCloseReason reason) { return kReasons[static_cast<std::size_t>(reason)]; }
PairCloseReason pair_close_reason_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kReasons.size(); ++i) {
    if (kReasons[i] == text) return static_cast<PairCloseReason>(i);
  }
  return PairCloseReason::Unknown;
}

const json::EnumDesc& json_enum(PushPlatform) { return kPushPlatform; }

const json::InternallyTaggedDesc& ClientToRelay::json_internally_tagged() { return kClient; }
const json::InternallyTaggedDesc& RelayToClient::json_internally_tagged() { return kRelay; }

std::string ClientToRelay::encode() const {
  std::string out;
  out.reserve(128);
  encode_into(out);
  return out;
}

void ClientToRelay::encode_into(std::string& out) const {
  json::Writer w(out);
  json::write_internally_tagged(w, kClient, this);
}

json::Result<ClientToRelay> ClientToRelay::decode(std::string_view text) {
  ClientToRelay frame;
  if (auto st = read_tagged_frame(text, kClient, &frame); !st) return std::unexpected(std::move(st.error()));
  return frame;
}

json::Result<RelayToClient> RelayToClient::decode(std::string_view text) {
  RelayToClient frame;
  if (auto st = read_tagged_frame(text, kRelay, &frame); !st) return std::unexpected(std::move(st.error()));
  return frame;
}

std::string RelayToClient::encode() const {
  std::string out;
  json::Writer w(out);
  json::write_internally_tagged(w, kRelay, this);
  return out;
}

}  // namespace corvane::relay

namespace corvane::json {

Status Codec<relay::RelayErrorCode>::read(Reader& r, relay::RelayErrorCode& v) {
  auto text = de::string_view(r);
  if (!text) return std::unexpected(std::move(text.error()));
  v = relay::relay_error_code_from_wire(*text);
  return {};
}
void Codec<relay::RelayErrorCode>::write(Writer& w, const relay::RelayErrorCode& v) {
  w.string(relay::relay_error_code_wire(v));
}

Status Codec<relay::PairCloseReason>::read(Reader& r, relay::PairCloseReason& v) {
  auto text = de::string_view(r);
  if (!text) return std::unexpected(std::move(text.error()));
  v = relay::pair_close_reason_from_wire(*text);
  return {};
}
void Codec<relay::PairCloseReason>::write(Writer& w, const relay::PairCloseReason& v) {
  w.string(relay::pair_close_reason_wire(v));
}

}  // namespace corvane::json

#pragma once
// The frames of the relay connection, both ways. Each frame is one JSON object in one websocket text
// message; its member "type" names the kind and the other members are that kind's fields.
//
//   std::string text = ClientToRelay{ClientToRelay::Ack{.seq = 41}}.encode();   // {"type":"ack","seq":41}
//   auto frame = RelayToClient::decode(message);        // json::Result<RelayToClient>
//   if (!frame) log "unparseable relay frame skipped" with frame.error().message();
//
// Writing (encode): compact, "type" first, then the kind's members in declared order; UUIDs in lower case;
// byte strings as padded standard base64; an absent appVersion and a false notify are left out, never
// null. It cannot fail.
//
// Reading (decode): exactly one JSON object, white space around it allowed. "type" may stand anywhere
// among the members; a missing or repeated "type", or one naming no kind of this direction, is refused.
// The kind's members are matched by exact name; other members are skipped whatever they hold; a member
// named twice and a missing required member are refused; an optional member reads as none when absent or
// null. Integers are checked on their literal text against the field's width (no sign, fraction or
// exponent); UUIDs only in the 36-character hyphenated form (either case); byte strings only as strict
// padded standard base64 with zero unused bits, else a message starting "invalid base64: ". An err code
// or a close reason of no known wire string reads as Unknown. A decoded frame owns its data, and a
// refused one yields no partial frame. The decoder allocates no more than the message's size.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/internally_tagged.h"
#include "base/uuid.h"
#include "crypto/device_id.h"
#include "crypto/device_set.h"
#include "relay/wire_fields.h"

namespace corvane::relay {

using crypto::AccountId;
using crypto::DeviceCertificate;
using crypto::DeviceId;

// The protocol version this client speaks.
inline constexpr std::uint16_t kProtocolVersion = 1;

// The reason of an err frame, in declaration order.
enum class RelayErrorCode : std::uint8_t {
  AuthRequired,
  AuthFailed,
  UnsupportedProto,
  BadFrame,
  UnknownDevice,
  DeviceExists,
  BadCertificate,
  UnknownRecipient,
  PayloadTooLarge,
  RateLimited,
  QueueFull,
  PairNotFound,
  PairExpired,
  Internal,
  Unknown,  // "unknown" and every string of no other code
};
// The value name ("QueueFull"), used in logs and in texts for the user.
std::string_view relay_error_code_name(RelayErrorCode code);
// The wire string ("queue_full").
std::string_view relay_error_code_wire(RelayErrorCode code);
RelayErrorCode relay_error_code_from_wire(std::string_view text);

// Why a pairing rendezvous ended.
enum class PairCloseReason : std::uint8_t { Completed, Expired, PeerLeft, Unknown };
std::string_view pair_close_reason_wire(PairCloseReason reason);
PairCloseReason pair_close_reason_from_wire(std::string_view text);

enum class PushPlatform : std::uint8_t { Apns, Fcm, Unknown };
const json::EnumDesc& json_enum(PushPlatform);

// The kinds of ClientToRelay (defined apart so that their member defaults hold where the variant is built).
namespace to_relay {

struct Hello {
  std::uint16_t proto = kProtocolVersion;
  AccountId account_id;
  DeviceId device_id;
  std::optional<std::string> app_version;
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct AuthProof {
  std::string signature;
  friend bool operator==(const AuthProof&, const AuthProof&) = default;
};
struct CreateAccount {
  std::uint32_t tag = 0;
  std::uint16_t proto = kProtocolVersion;
  DeviceId device_id;
  std::string signing_key;
  std::optional<std::string> app_version;
  friend bool operator==(const CreateAccount&, const CreateAccount&) = default;
};
struct PairOpen {
  std::uint32_t tag = 0;
  friend bool operator==(const PairOpen&, const PairOpen&) = default;
};
struct PairJoin {
  std::uint16_t proto = kProtocolVersion;
  Uuid rendezvous_id;
  std::string pair_token;
  friend bool operator==(const PairJoin&, const PairJoin&) = default;
};
struct PairPayload {
  Bytes bytes;
  friend bool operator==(const PairPayload&, const PairPayload&) = default;
};
struct EnrollDevice {
  std::uint32_t tag = 0;
  DeviceId device_id;
  std::string signing_key;
  std::string exchange_key;
  DeviceCertificate certificate;
  friend bool operator==(const EnrollDevice&, const EnrollDevice&) = default;
};
struct RevokeDevice {
  std::uint32_t tag = 0;
  DeviceId device_id;
  DeviceCertificate certificate;
  friend bool operator==(const RevokeDevice&, const RevokeDevice&) = default;
};
struct DeleteAccount {
  std::uint32_t tag = 0;
  DeviceCertificate certificate;
  friend bool operator==(const DeleteAccount&, const DeleteAccount&) = default;
};
struct Send {
  DeviceId to_device;
  Bytes ciphertext;
  bool notify = false;
  friend bool operator==(const Send&, const Send&) = default;
};
struct Stream {
  DeviceId to_device;
  Bytes ciphertext;
  friend bool operator==(const Stream&, const Stream&) = default;
};
struct Ack {
  std::uint64_t seq = 0;
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct Resume {
  std::uint64_t last_seq = 0;
  friend bool operator==(const Resume&, const Resume&) = default;
};
struct RegisterPushToken {
  std::uint32_t tag = 0;
  PushPlatform platform = PushPlatform::Apns;
  std::string token;
  friend bool operator==(const RegisterPushToken&, const RegisterPushToken&) = default;
};
struct Pong {
  std::uint64_t ts = 0;
  friend bool operator==(const Pong&, const Pong&) = default;
};

}  // namespace to_relay

// The frames the client sends.
struct ClientToRelay {
  using Hello = to_relay::Hello;
  using AuthProof = to_relay::AuthProof;
  using CreateAccount = to_relay::CreateAccount;
  using PairOpen = to_relay::PairOpen;
  using PairJoin = to_relay::PairJoin;
  using PairPayload = to_relay::PairPayload;
  using EnrollDevice = to_relay::EnrollDevice;
  using RevokeDevice = to_relay::RevokeDevice;
  using DeleteAccount = to_relay::DeleteAccount;
  using Send = to_relay::Send;
  using Stream = to_relay::Stream;
  using Ack = to_relay::Ack;
  using Resume = to_relay::Resume;
  using RegisterPushToken = to_relay::RegisterPushToken;
  using Pong = to_relay::Pong;

  std::variant<Hello, AuthProof, CreateAccount, PairOpen, PairJoin, PairPayload, EnrollDevice, RevokeDevice,
               DeleteAccount, Send, Stream, Ack, Resume, RegisterPushToken, Pong>
      kind;

  // The frame as compact JSON text.
  std::string encode() const;
  // Appends the frame to `out` (the driver reuses one buffer).
  void encode_into(std::string& out) const;
  // Reads a client frame by the rules above (the relay's side; also what tests round-trip through).
  static json::Result<ClientToRelay> decode(std::string_view text);

  static const json::InternallyTaggedDesc& json_internally_tagged();
  friend bool operator==(const ClientToRelay&, const ClientToRelay&) = default;
};

// The kinds of RelayToClient.
namespace from_relay {

struct Challenge {
  Bytes nonce;  // must be 32 bytes for authentication to go on; the frame decodes either way
  friend bool operator==(const Challenge&, const Challenge&) = default;
};
struct AuthOk {
  std::uint64_t last_seq = 0;
  std::uint64_t queue_len = 0;
  friend bool operator==(const AuthOk&, const AuthOk&) = default;
};
struct AccountCreated {
  std::uint32_t tag = 0;
  AccountId account_id;
  friend bool operator==(const AccountCreated&, const AccountCreated&) = default;
};
struct Ok {
  std::uint32_t tag = 0;
  friend bool operator==(const Ok&, const Ok&) = default;
};
struct Err {
  std::optional<std::uint32_t> tag;  // none: the error answers no tagged request
  RelayErrorCode code = RelayErrorCode::Unknown;
  std::string message;
  friend bool operator==(const Err&, const Err&) = default;
};
struct PairReady {
  std::uint32_t tag = 0;
  Uuid rendezvous_id;
  std::string pair_token;
  std::uint64_t expires_in_secs = 0;
  friend bool operator==(const PairReady&, const PairReady&) = default;
};
struct PairPayload {
  Bytes bytes;
  friend bool operator==(const PairPayload&, const PairPayload&) = default;
};
struct PairClosed {
  PairCloseReason reason = PairCloseReason::Unknown;
  friend bool operator==(const PairClosed&, const PairClosed&) = default;
};
struct Queued {
  DeviceId from_device;
  std::uint64_t seq = 0;
  Bytes ciphertext;
  friend bool operator==(const Queued&, const Queued&) = default;
};
struct Streamed {
  DeviceId from_device;
  Bytes ciphertext;
  friend bool operator==(const Streamed&, const Streamed&) = default;
};
struct PeerPresence {
  DeviceId device_id;
  bool online = false;
  std::optional<std::string> app_version;
  friend bool operator==(const PeerPresence&, const PeerPresence&) = default;
};
struct Ping {
  std::uint64_t ts = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};

}  // namespace from_relay

// The frames the relay sends, in declaration order.
struct RelayToClient {
  using Challenge = from_relay::Challenge;
  using AuthOk = from_relay::AuthOk;
  using AccountCreated = from_relay::AccountCreated;
  using Ok = from_relay::Ok;
  using Err = from_relay::Err;
  using PairReady = from_relay::PairReady;
  using PairPayload = from_relay::PairPayload;
  using PairClosed = from_relay::PairClosed;
  using Queued = from_relay::Queued;
  using Streamed = from_relay::Streamed;
  using PeerPresence = from_relay::PeerPresence;
  using Ping = from_relay::Ping;

  std::variant<Challenge, AuthOk, AccountCreated, Ok, Err, PairReady, PairPayload, PairClosed, Queued, Streamed,
               PeerPresence, Ping>
      kind;

  // Reads one websocket text message; the error's message() names the first fault and where it stands.
  static json::Result<RelayToClient> decode(std::string_view text);
  // The frame as compact JSON text, by the writing rules above (what a relay, or a test, sends).
  std::string encode() const;

  static const json::InternallyTaggedDesc& json_internally_tagged();
  friend bool operator==(const RelayToClient&, const RelayToClient&) = default;
};

}  // namespace corvane::relay

namespace corvane::json {
// Codes and reasons read from their wire strings, unknown strings as Unknown; any other JSON type is refused.
template <>
struct Codec<relay::RelayErrorCode> {
  static Status read(Reader& r, relay::RelayErrorCode& v);
  static void write(Writer& w, const relay::RelayErrorCode& v);
};
template <>
struct Codec<relay::PairCloseReason> {
  static Status read(Reader& r, relay::PairCloseReason& v);
  static void write(Writer& w, const relay::PairCloseReason& v);
};
}  // namespace corvane::json

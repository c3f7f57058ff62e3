#pragma once
// The failures the relay client reports, each with its display text: the saved state's store, the
// restore of the saved state, the driver's faults shown to the user, and how a pairing ended or which of
// its steps failed. Texts are made on demand by message(); nothing here stores them.
#include <cstdint>
#include <string>

#include "base/io_error.h"
#include "crypto/device_id.h"
#include "relay/frames.h"

namespace corvane::relay {

// A failure of reading or writing state.json.
struct StoreError {
  enum class Kind : std::uint8_t {
    Io,    // "relay state io: " + the operating system's text
    Json,  // "relay state json: " + the JSON reader's or writer's text
    Task,  // "relay state persistence task failed: " + the text of the failed background job
  };
  Kind kind = Kind::Io;
  std::string detail;  // the text that follows the prefix

  static StoreError io(const IoError& e);
  static StoreError json(const json::DecodeError& e);
  static StoreError task(std::string text);

  std::string message() const;
};

// A failure of restoring the saved state; the crypto failures are carried as their display texts.
struct StateLoadError {
  enum class Kind : std::uint8_t {
    Store,           // "store: " + the store error
    IdentityPickle,  // "identity pickle: " + the error
    ChannelPickle,   // "channel pickle for DeviceId(<uuid>): " + the error
    DeviceSet,       // "persisted device set failed verification: " + the error
    Inconsistent,    // an account without a device set, or a set without an account
  };
  Kind kind = Kind::Inconsistent;
  StoreError store;          // Store
  crypto::DeviceId device;   // ChannelPickle
  std::string cause;         // IdentityPickle, ChannelPickle, DeviceSet

  static StateLoadError from_store(StoreError e);
  static StateLoadError identity_pickle(std::string cause);
  static StateLoadError channel_pickle(crypto::DeviceId device, std::string cause);
  static StateLoadError device_set(std::string cause);
  static StateLoadError inconsistent();

  std::string message() const;
};

// A problem of the relay driver that the application shows to the user.
struct RelayFault {
  enum class Kind : std::uint8_t {
    StateUnreadable,   // carries the restore failure's text
    MessageDropped,    // a durable message could not be saved before sending
    BufferOverflow,    // the offline buffer dropped its oldest message
    SaveFailed,        // carries the save failure's text
    InsecureEndpoint,  // the configured endpoint is not wss
    DeviceUnknown,     // the relay no longer knows this device
    AppTooOld,         // the relay refuses this protocol version
  };
  Kind kind = Kind::StateUnreadable;
  std::string text;  // StateUnreadable, SaveFailed

  std::string message() const;
};

// How a pairing window ended without a new device.
struct PairingFailure {
  enum class Kind : std::uint8_t {
    Closed,             // the rendezvous closed, for `reason`
    EnrollRefused,      // the relay refused the enrollment with `code` and `relay_message`
    ConnectionDropped,  // the connection dropped while enrolling
  };
  Kind kind = Kind::Closed;
  PairCloseReason reason = PairCloseReason::Unknown;
  RelayErrorCode code = RelayErrorCode::Unknown;
  std::string relay_message;

  static PairingFailure closed(PairCloseReason reason);
  static PairingFailure enroll_refused(RelayErrorCode code, std::string relay_message);
  static PairingFailure connection_dropped();

  std::string message() const;
};

// The step of a pairing attempt that failed while the window stays open.
enum class PairingNoticeKind : std::uint8_t { GuestUnverified, EnrollFailed, SetVerifyFailed, HandshakeFailed, SaveFailed };
std::string_view pairing_notice_text(PairingNoticeKind kind);

}  // namespace corvane::relay

#include "relay/errors.h"

namespace corvane::relay {

StoreError StoreError::io(const IoError& e) { return StoreError{Kind::Io, e.message()}; }
StoreError StoreError::json(const json::DecodeError& e) { return StoreError{Kind::Json, e.message()}; }
StoreError StoreError::task(std::string text) { return StoreError{Kind::Task, std::move(text)}; }

std::string StoreError::message() const {
  switch (kind) {
    case Kind::Io: return "relay state io: " + detail;
    case Kind::Json: return "relay state json: " + detail;
    case Kind::Task: return "relay state persistence task failed: " + detail;
  }
  return detail;
}

StateLoadError StateLoadError::from_store(StoreError e) {
  StateLoadError out;
  out.kind = Kind::Store;
  out.store = std::move(e);
  return out;
}

StateLoadError StateLoadError::identity_pickle(std::string cause) {
  StateLoadError out;
  out.kind = Kind::IdentityPickle;
  out.cause = std::move(cause);
  return out;
}

StateLoadError StateLoadError::channel_pickle(crypto::DeviceId device, std::string cause) {
  StateLoadError out;
  out.kind = Kind::ChannelPickle;
  out.device = device;
  out.cause = std::move(cause);
  return out;
}

StateLoadError StateLoadError::device_set(std::string cause) {
  StateLoadError out;
  out.kind = Kind::DeviceSet;
  out.cause = std::move(cause);
  return out;
}

StateLoadError StateLoadError::inconsistent() { return StateLoadError{}; }

std::string StateLoadError::message() const {
  switch (kind) {
    case Kind::Store: return "store: " + store.message();
    case Kind::IdentityPickle: return "identity pickle: " + cause;
    case Kind::ChannelPickle: return "channel pickle for " + crypto::device_id_debug(device) + ": " + cause;
    case Kind::DeviceSet: return "persisted device set failed verification: " + cause;
    case Kind::Inconsistent: break;
  }
  return "persisted state is inconsistent: an account and its device set must be present together";
}

std::string RelayFault::message() const {
  switch (kind) {
    case Kind::StateUnreadable:
      return "the saved relay state could not be read, so companion devices are disabled until it is repaired "
             "and the app is restarted: " +
             text;
    case Kind::MessageDropped: return "a message to a companion device could not be saved before sending and was dropped";
    case Kind::BufferOverflow: return "the offline message buffer overflowed; the oldest undelivered messages were dropped";
    case Kind::SaveFailed: return "saving relay state failed: " + text;
    case Kind::InsecureEndpoint: return "the relay endpoint is not secure (must be wss://); refusing to connect";
    case Kind::DeviceUnknown: return "the relay no longer recognizes this device; pair it again to reconnect";
    case Kind::AppTooOld: break;
  }
  return "this app version is too old for the relay service; update the app to reconnect companion devices";
}

PairingFailure PairingFailure::closed(PairCloseReason reason) {
  PairingFailure out;
  out.kind = Kind::Closed;
  out.reason = reason;
  return out;
}

PairingFailure PairingFailure::enroll_refused(RelayErrorCode code, std::string relay_message) {
  PairingFailure out;
  out.kind = Kind::EnrollRefused;
  out.code = code;
  out.relay_message = std::move(relay_message);
  return out;
}

PairingFailure PairingFailure::connection_dropped() {
  PairingFailure out;
  out.kind = Kind::ConnectionDropped;
  return out;
}

std::string PairingFailure::message() const {
  switch (kind) {
    case Kind::Closed:
      switch (reason) {
        case PairCloseReason::Completed: return "the pairing window closed";
        case PairCloseReason::Expired: return "the pairing window timed out before the device finished";
        case PairCloseReason::PeerLeft: return "the pairing device disconnected";
        case PairCloseReason::Unknown: break;
      }
      return "the pairing window was closed for a reason this app version does not recognize";
    case Kind::EnrollRefused:
      return "the relay refused the enrollment (" + std::string(relay_error_code_name(code)) + "): " + relay_message;
    case Kind::ConnectionDropped: break;
  }
  return "the connection dropped during enrollment; the device may need to be paired again";
}

std::string_view pairing_notice_text(PairingNoticeKind kind) {
  switch (kind) {
    case PairingNoticeKind::GuestUnverified: return "a pairing device could not be verified";
    case PairingNoticeKind::EnrollFailed: return "could not enroll the pairing device";
    case PairingNoticeKind::SetVerifyFailed: return "the device set failed verification after enrollment";
    case PairingNoticeKind::HandshakeFailed: return "could not complete the pairing handshake";
    case PairingNoticeKind::SaveFailed: break;
  }
  return "could not save state while pairing";
}

}  // namespace corvane::relay

#pragma once
// PlanAuthError: the failure of a plan sign-in, refresh or plan call authorisation, with the texts the
// user sees.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::settings {

struct KeyringError;

struct PlanAuthError {
  // In declaration order.
  enum class Kind : std::uint8_t {
    Network,              // text
    Rejected,             // text = message, code, status
    Expired,
    RefreshFailed,        // text, transient
    BadResponse,
    NotCompleted,         // text
    VerificationFailed,
    Cancelled,
    TimedOut,
    PortsBusy,            // port, second_port
    PortBusy,             // port
    ListenFailed,         // text
    KeychainUnavailable,  // text
    CredentialsTooLarge,  // length, limit
  };

  Kind kind = Kind::BadResponse;
  std::string text;
  std::optional<std::string> code;
  std::uint16_t status = 0;
  std::uint16_t port = 0;
  std::uint16_t second_port = 0;
  std::size_t length = 0;
  std::uint32_t limit = 0;
  // RefreshFailed: whether the refresh that failed failed transiently (never shown).
  bool transient = false;

  static PlanAuthError of(Kind kind) {
    PlanAuthError e;
    e.kind = kind;
    return e;
  }
  static PlanAuthError with_text(Kind kind, std::string text) {
    PlanAuthError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  }
  static PlanAuthError rejected(std::string message, std::optional<std::string> code, std::uint16_t status) {
    PlanAuthError e;
    e.kind = Kind::Rejected;
    e.text = std::move(message);
    e.code = std::move(code);
    e.status = status;
    return e;
  }

  // An earlier refresh's failure passed on to a caller that waited for it.
  static PlanAuthError refresh_failed(std::string text, bool transient) {
    PlanAuthError e = with_text(Kind::RefreshFailed, std::move(text));
    e.transient = transient;
    return e;
  }
  // A credential-store failure met while saving or deleting a plan's tokens: a value too long for the
  // store is CredentialsTooLarge with its length and the store's limit; anything else is
  // KeychainUnavailable carrying the store error's text.
  static PlanAuthError from_keyring(const KeyringError& error);

  // Whether the failure may pass by itself (retry later, keep the connection): Network,
  // KeychainUnavailable, Rejected with status 429 or 500 and above, and RefreshFailed marked transient.
  bool is_transient() const;

  std::string message() const;
};

}  // namespace corvane::settings

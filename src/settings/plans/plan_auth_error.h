#pragma once
// PlanAuthError: the failure of a plan sign-in, refresh or plan call authorisation, with the texts the
// user sees.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::settings {

struct PlanAuthError {
  // In declaration order.
  enum class Kind : std::uint8_t {
    Network,              // text
    Rejected,             // text = message, code, status
    Expired,
    RefreshFailed,        // text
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

  std::string message() const;
};

}  // namespace corvane::settings

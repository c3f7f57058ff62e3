#include "settings/plans/plan_auth_error.h"

#include <fmt/format.h>

#include "settings/keyring.h"

namespace corvane::settings {

bool PlanAuthError::is_transient() const {
  switch (kind) {
    case Kind::Network:
    case Kind::KeychainUnavailable:
      return true;
    case Kind::Rejected:
      return status == 429 || status >= 500;
    case Kind::RefreshFailed:
      return transient;
    default:
      return false;
  }
}

std::string PlanAuthError::message() const {
  switch (kind) {
    case Kind::Network:
      return "network error reaching the plan endpoint: " + text;
    case Kind::Rejected:
      return text;
    case Kind::Expired:
      return "your sign-in has expired — connect the account again";
    case Kind::RefreshFailed:
      return "the plan's access token could not be refreshed: " + text;
    case Kind::BadResponse:
      return "the sign-in service returned a response Brisklode could not read";
    case Kind::NotCompleted:
      return "the sign-in was not completed: " + text;
    case Kind::VerificationFailed:
      return "the sign-in could not be verified — start it again from Brisklode";
    case Kind::Cancelled:
      return "the sign-in was cancelled";
    case Kind::TimedOut:
      return "the sign-in was not completed in time";
    case Kind::PortsBusy:
      return fmt::format(
          "ports {} and {} are both in use — the sign-in only redirects to those two, so close whatever is "
          "holding them and try again",
          port, second_port);
    case Kind::PortBusy:
      return fmt::format(
          "port {} is in use — the sign-in only redirects to that one, so close whatever is holding it and try "
          "again",
          port);
    case Kind::ListenFailed:
      return "could not listen for the sign-in redirect: " + text;
    case Kind::KeychainUnavailable:
      return "the OS keychain is unavailable, so the connection cannot be saved: " + text;
    case Kind::CredentialsTooLarge:
      return fmt::format(
          "Brisklode's plan credentials are {} bytes, past the {} this OS keychain accepts per credential — this "
          "is a bug, please report it",
          length, limit);
  }
  return text;
}

PlanAuthError PlanAuthError::from_keyring(const KeyringError& error) {
  if (error.kind == KeyringError::Kind::TooLarge) {
    PlanAuthError e = of(Kind::CredentialsTooLarge);
    e.length = error.length;
    e.limit = error.limit;
    return e;
  }
  return with_text(Kind::KeychainUnavailable, error.message());
}

}  // namespace corvane::settings

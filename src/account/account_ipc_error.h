#pragma once
// The one refusal of the account commands: a stable code the interface branches on and the sentence to
// show. Its JSON form is {"code","message"}, exactly those two members in that order.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::json {
struct EnumDesc;
struct RecordDesc;
}  // namespace corvane::json
namespace corvane::settings {
struct KeyringError;
}

namespace corvane::account {

struct AccountError;

// Written in snake case: "invalid_credentials", "email_taken", "email_not_confirmed", "otp_invalid",
// "otp_expired", "weak_password", "rate_limited", "not_signed_in", "network", "keychain", "internal".
enum class AccountIpcCode : std::uint8_t {
  InvalidCredentials,
  EmailTaken,
  EmailNotConfirmed,
  OtpInvalid,
  OtpExpired,
  WeakPassword,
  RateLimited,
  NotSignedIn,
  Network,
  Keychain,
  Internal,
};
const json::EnumDesc& json_enum(AccountIpcCode);
std::string_view wire_name(AccountIpcCode code);

struct AccountIpcError {
  AccountIpcCode code = AccountIpcCode::Internal;
  std::string message;

  bool operator==(const AccountIpcError&) const = default;

  // The error's display text under the code of its kind (Server is "internal").
  static AccountIpcError from_account(const AccountError& error);
  // "keychain" with the credential store's text.
  static AccountIpcError from_keyring(const settings::KeyringError& error);
  // No session is held: "not_signed_in", "you are not signed in".
  static AccountIpcError not_signed_in();

  static const json::RecordDesc& json_record();
  // The compact text {"code":...,"message":...}.
  std::string to_json() const;
  void to_value(nlohmann::json& out) const;
};

}  // namespace corvane::account

#include "account/account_ipc_error.h"

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "base/json/enums.h"
#include "base/json/record.h"
#include "settings/keyring.h"

namespace corvane::account {
namespace {

constexpr std::string_view CODE_NAMES[] = {
    "invalid_credentials", "email_taken", "email_not_confirmed", "otp_invalid", "otp_expired", "weak_password",
    "rate_limited",        "not_signed_in", "network",           "keychain",    "internal",
};
constexpr json::EnumDesc CODE{"AccountIpcCode", CODE_NAMES};

constexpr json::FieldDesc FIELDS[] = {
    json::field<&AccountIpcError::code>("code"),
    json::field<&AccountIpcError::message>("message"),
};
constexpr json::RecordDesc RECORD = json::record("struct AccountIpcError", FIELDS);

AccountIpcCode code_of(AccountError::Kind kind) {
  using K = AccountError::Kind;
  switch (kind) {
    case K::Network: return AccountIpcCode::Network;
    case K::InvalidCredentials: return AccountIpcCode::InvalidCredentials;
    case K::EmailTaken: return AccountIpcCode::EmailTaken;
    case K::EmailNotConfirmed: return AccountIpcCode::EmailNotConfirmed;
    case K::OtpInvalid: return AccountIpcCode::OtpInvalid;
    case K::OtpExpired: return AccountIpcCode::OtpExpired;
    case K::WeakPassword: return AccountIpcCode::WeakPassword;
    case K::RateLimited: return AccountIpcCode::RateLimited;
    case K::NotSignedIn: return AccountIpcCode::NotSignedIn;
    case K::Server: return AccountIpcCode::Internal;
  }
  return AccountIpcCode::Internal;
}

}  // namespace

const json::EnumDesc& json_enum(AccountIpcCode) { return CODE; }
std::string_view wire_name(AccountIpcCode code) { return CODE_NAMES[static_cast<std::size_t>(code)]; }

AccountIpcError AccountIpcError::from_account(const AccountError& error) {
  return AccountIpcError{code_of(error.kind), error.message()};
}

AccountIpcError AccountIpcError::from_keyring(const settings::KeyringError& error) {
  return AccountIpcError{AccountIpcCode::Keychain, error.message()};
}

AccountIpcError AccountIpcError::not_signed_in() {
  return AccountIpcError{AccountIpcCode::NotSignedIn, "you are not signed in"};
}

const json::RecordDesc& AccountIpcError::json_record() { return RECORD; }

std::string AccountIpcError::to_json() const { return json::to_json(*this); }

void AccountIpcError::to_value(nlohmann::json& out) const {
  out = nlohmann::json::object();
  out["code"] = std::string(wire_name(code));
  out["message"] = message;
}

}  // namespace corvane::account

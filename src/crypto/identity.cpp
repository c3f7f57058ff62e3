#include "crypto/identity.h"

#include "base/json/codec.h"
#include "base/json/record.h"

namespace corvane::crypto {

namespace {

struct IdentityPickle {
  DeviceId device_id;
  std::string account;
  static const json::RecordDesc& json_record();
};

constexpr json::FieldDesc kPickleFields[] = {
    json::field<&IdentityPickle::device_id>("device_id"),
    json::field<&IdentityPickle::account>("account"),
};
constexpr json::RecordDesc kPickle = json::record("struct IdentityPickle", kPickleFields);
const json::RecordDesc& IdentityPickle::json_record() { return kPickle; }

std::string signature_text(const Signature64& sig) { return encode_key_text(sig); }

}  // namespace

std::string IdentityError::message() const {
  return (kind == Kind::Malformed ? "malformed identity pickle: " : "account unpickle failed: ") + detail;
}

DeviceIdentity DeviceIdentity::generate() { return DeviceIdentity(ids::new_uuid_v7(), OlmAccount::create()); }

std::expected<DeviceIdentity, IdentityError> DeviceIdentity::from_pickle(std::string_view text, const PickleKey& key) {
  auto form = json::from_json<IdentityPickle>(text);
  if (!form) return std::unexpected(IdentityError{IdentityError::Kind::Malformed, form.error().message()});
  auto account = OlmAccount::unpickle(form->account, key);
  if (!account) return std::unexpected(IdentityError{IdentityError::Kind::Unpickle, std::move(account.error())});
  return DeviceIdentity(form->device_id, std::move(*account));
}

std::string DeviceIdentity::to_pickle(const PickleKey& key) const {
  return json::to_json(IdentityPickle{device_id_, account_.pickle(key)});
}

std::string DeviceIdentity::sign_relay_auth(const Nonce32& nonce, const AccountId& account) const {
  return signature_text(account_.sign(relay_auth_statement(nonce, account, device_id_)));
}

std::string DeviceIdentity::sign_revocation(const AccountId& account, const DeviceId& revoked) const {
  return signature_text(account_.sign(device_revocation_statement(account, revoked)));
}

std::string DeviceIdentity::sign_account_deletion(const AccountId& account) const {
  return signature_text(account_.sign(account_deletion_statement(account)));
}

}  // namespace corvane::crypto

#include "account/account_status.h"

#include <nlohmann/json.hpp>

#include "base/json/enums.h"
#include "base/json/record.h"
#include "base/json/writer.h"

namespace corvane::account {
namespace {

constexpr std::string_view KEYCHAIN_NAMES[] = {"ok", "unavailable", "blobTooLarge"};
constexpr json::EnumDesc KEYCHAIN{"KeychainStatus", KEYCHAIN_NAMES};

constexpr json::FieldDesc FIELDS[] = {
    json::field<&AccountStatus::keychain>("keychain"),
    json::field<&AccountStatus::signed_in>("signedIn"),
    json::field<&AccountStatus::email>("email"),
};
constexpr json::RecordDesc RECORD = json::record("struct AccountStatus", FIELDS);

}  // namespace

const json::EnumDesc& json_enum(KeychainStatus) { return KEYCHAIN; }

void write_json(json::Writer& w, KeychainStatus status) { json::Codec<KeychainStatus>::write(w, status); }

void to_value(KeychainStatus status, nlohmann::json& out) {
  out = std::string(KEYCHAIN_NAMES[static_cast<std::size_t>(status)]);
}

AccountStatus AccountStatus::for_session(std::string email) {
  return AccountStatus{KeychainStatus::Ok, true, std::move(email)};
}

AccountStatus AccountStatus::signed_out(KeychainStatus keychain) { return AccountStatus{keychain, false, std::nullopt}; }

const json::RecordDesc& AccountStatus::json_record() { return RECORD; }

void AccountStatus::write_members(json::Writer& w, bool& first) const {
  json::write_record_members(w, RECORD, this, first);
}

void AccountStatus::insert_members(nlohmann::json& object) const {
  account::to_value(keychain, object["keychain"]);
  object["signedIn"] = signed_in;
  object["email"] = email ? nlohmann::json(*email) : nlohmann::json(nullptr);
}

void AccountStatus::to_value(nlohmann::json& out) const {
  out = nlohmann::json::object();
  insert_members(out);
}

std::string AccountStatus::to_json() const { return json::to_json(*this); }

std::string AccountStatus::live_item_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("accountChanged");
  bool first = false;
  write_members(w, first);
  w.end_object();
  return out;
}

}  // namespace corvane::account

#pragma once
// What the interface knows of the account: signed in or not, as whom, and whether the session could be
// kept in the credential store. One value, published by the account service; its JSON forms here.
//
//   {"keychain":"ok","signedIn":false,"email":null}
//   {"type":"accountChanged","keychain":"blobTooLarge","signedIn":true,"email":"a@b.example"}
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvane::json {
struct EnumDesc;
struct RecordDesc;
class Writer;
}  // namespace corvane::json

namespace corvane::account {

// "ok": the session is in the store, or there is nothing to keep; "unavailable": the store could not be
// read or written; "blobTooLarge": the session is longer than the store takes and lives in memory only.
enum class KeychainStatus : std::uint8_t { Ok, Unavailable, BlobTooLarge };
const json::EnumDesc& json_enum(KeychainStatus);
// The value alone, as compact text and as a JSON string value.
void write_json(json::Writer& w, KeychainStatus status);
void to_value(KeychainStatus status, nlohmann::json& out);

struct AccountStatus {
  KeychainStatus keychain = KeychainStatus::Ok;
  bool signed_in = false;
  std::optional<std::string> email;  // present (possibly empty) exactly when signed in

  bool operator==(const AccountStatus&) const = default;

  // Signed in as `email`, keychain "ok".
  static AccountStatus for_session(std::string email);
  static AccountStatus signed_out(KeychainStatus keychain);

  static const json::RecordDesc& json_record();
  // "keychain", "signedIn", "email" (null when absent), in that order, into an object the caller opened;
  // `first` is true when no member precedes them, and false afterwards.
  void write_members(json::Writer& w, bool& first) const;
  // The same members set in an object value under construction.
  void insert_members(nlohmann::json& object) const;
  // The whole status as an object value, and as compact text.
  void to_value(nlohmann::json& out) const;
  std::string to_json() const;
  // The live item: {"type":"accountChanged", then the members}.
  std::string live_item_json() const;
};

}  // namespace corvane::account

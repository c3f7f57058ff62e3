#include "platform/secrets/secret_store.h"

#include "base/utf8.h"

#include <fmt/format.h>

namespace corvane::platform {
namespace {

std::expected<void, SecretStoreError> check_pair(std::string_view service, std::string_view account) {
  if (service.empty() || account.empty()) {
    return std::unexpected(SecretStoreError{SecretStoreErrorKind::Invalid,
                                            service.empty() ? "the service name is empty"
                                                            : "the account name is empty"});
  }
  return {};
}

std::span<const unsigned char> as_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

std::string SecretStoreError::message() const {
  switch (kind) {
    case SecretStoreErrorKind::NoEntry:
      return "no entry is stored for this service and account";
    case SecretStoreErrorKind::TooLong:
      return fmt::format("the value is longer than the {} bytes the credential store accepts", limit);
    case SecretStoreErrorKind::BadEncoding:
      return "the stored value is not valid UTF-8 text";
    case SecretStoreErrorKind::Invalid:
      return "invalid credential entry: " + detail;
    case SecretStoreErrorKind::Unavailable:
      return "credential store unavailable: " + detail;
    case SecretStoreErrorKind::Platform:
      return "credential store failure: " + detail;
  }
  return detail;
}

std::expected<void, SecretStoreError> SecretStore::set_text(std::string_view service,
                                                            std::string_view account,
                                                            std::string_view text) {
  if (auto ok = check_pair(service, account); !ok) return ok;
  if (!utf8::is_valid(text)) return std::unexpected(SecretStoreError{SecretStoreErrorKind::BadEncoding, {}});
  return do_set(service, account, as_bytes(text), EntryKind::Text);
}

std::expected<void, SecretStoreError> SecretStore::set_blob(std::string_view service,
                                                            std::string_view account,
                                                            std::span<const unsigned char> bytes) {
  if (auto ok = check_pair(service, account); !ok) return ok;
  if (bytes.size() > SECRET_BLOB_LIMIT) {
    return std::unexpected(
        SecretStoreError{SecretStoreErrorKind::TooLong, fmt::format("{} bytes", bytes.size()), SECRET_BLOB_LIMIT});
  }
  return do_set(service, account, bytes, EntryKind::Blob);
}

std::expected<SecretString, SecretStoreError> SecretStore::get_text(std::string_view service,
                                                                    std::string_view account) {
  if (auto ok = check_pair(service, account); !ok) return std::unexpected(ok.error());
  auto value = do_get(service, account);
  if (value && !utf8::is_valid(value->expose())) {
    return std::unexpected(SecretStoreError{SecretStoreErrorKind::BadEncoding, {}});
  }
  return value;
}

std::expected<SecretString, SecretStoreError> SecretStore::get_blob(std::string_view service,
                                                                    std::string_view account) {
  if (auto ok = check_pair(service, account); !ok) return std::unexpected(ok.error());
  return do_get(service, account);
}

std::expected<void, SecretStoreError> SecretStore::remove(std::string_view service,
                                                          std::string_view account) {
  if (auto ok = check_pair(service, account); !ok) return ok;
  return do_remove(service, account);
}

}  // namespace corvane::platform

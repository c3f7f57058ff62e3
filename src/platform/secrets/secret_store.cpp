#include "platform/secrets/secret_store.h"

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
  if (!is_valid_utf8(text)) return std::unexpected(SecretStoreError{SecretStoreErrorKind::BadEncoding, {}});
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
  if (value && !is_valid_utf8(value->expose())) {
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

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += len;
  }
  return true;
}

}  // namespace corvane::platform

#include "crypto/device_set.h"

#include <optional>
#include <unordered_map>

#include "base/try.h"
#include "crypto/identity.h"
#include "crypto/pairing.h"
#include "crypto/statements.h"

namespace corvane::crypto {

namespace {

constexpr json::FieldDesc kCertificateFields[] = {
    json::field<&DeviceCertificate::signer_device_id>("signerDeviceId"),
    json::field<&DeviceCertificate::signature>("signature"),
};
constexpr json::RecordDesc kCertificate = json::record("struct DeviceCertificate", kCertificateFields);

constexpr json::FieldDesc kRecordFields[] = {
    json::field<&DeviceRecord::device_id>("deviceId"),
    json::field<&DeviceRecord::label>("label"),
    json::field<&DeviceRecord::signing_key>("signingKey"),
    json::field<&DeviceRecord::exchange_key>("exchangeKey"),
    json::field<&DeviceRecord::added_by>("addedBy"),
    json::field<&DeviceRecord::added_at_unix>("addedAtUnix"),
    json::field<&DeviceRecord::certificate>("certificate"),
};
constexpr json::RecordDesc kRecord = json::record("struct DeviceRecord", kRecordFields);

constexpr json::FieldDesc kSetFields[] = {
    json::field<&DeviceSetState::account_id>("accountId"),
    json::field<&DeviceSetState::devices>("devices"),
};
constexpr json::RecordDesc kSet = json::record("struct DeviceSetState", kSetFields);

}  // namespace

const json::RecordDesc& DeviceCertificate::json_record() { return kCertificate; }
const json::RecordDesc& DeviceRecord::json_record() { return kRecord; }
const json::RecordDesc& DeviceSetState::json_record() { return kSet; }

// --- certificates and records --------------------------------------------------------------------------

std::expected<DeviceCertificate, KeyCheckError> certify(const DeviceIdentity& identity, const AccountId& account,
                                                        const DeviceId& device, std::string_view signing_key,
                                                        std::string_view exchange_key) {
  const auto undecodable = [](KeyDecodeError e) { return KeyCheckError{KeyCheckError::Kind::Undecodable, std::move(e)}; };
  const Key32 signing = TRY_MAP(decode_key(signing_key), undecodable);
  const Key32 exchange = TRY_MAP(decode_key(exchange_key), undecodable);
  if (is_small_order(exchange)) return std::unexpected(KeyCheckError{KeyCheckError::Kind::SmallOrder, {}});
  const auto statement = device_certificate_statement(account, device, signing, exchange);
  return DeviceCertificate{identity.device_id(), encode_key_text(identity.sign_statement(statement))};
}

std::expected<DeviceRecord, KeyCheckError> anchor_record(const DeviceIdentity& identity, const AccountId& account,
                                                         std::string label, std::uint64_t added_at_unix) {
  DeviceRecord r{identity.device_id(), std::move(label), identity.signing_key(), identity.exchange_key(),
                 identity.device_id(), added_at_unix, {}};
  r.certificate = TRY(certify(identity, account, r.device_id, r.signing_key, r.exchange_key));
  return r;
}

std::expected<DeviceRecord, KeyCheckError> enroll_record(const DeviceIdentity& identity, const AccountId& account,
                                                         const GuestHello& hello, std::uint64_t added_at_unix) {
  DeviceRecord r{hello.device_id, hello.label, hello.signing_key, hello.exchange_key,
                 identity.device_id(), added_at_unix, {}};
  r.certificate = TRY(certify(identity, account, r.device_id, r.signing_key, r.exchange_key));
  return r;
}

// --- verification --------------------------------------------------------------------------------------

std::string DeviceSetError::message() const {
  const std::string id = device_id_debug(record);
  switch (kind) {
    case Kind::DuplicateDevice: return "device " + id + " appears twice";
    case Kind::NoAnchor: return "no self-signed anchor record";
    case Kind::MultipleAnchors: return "more than one self-signed anchor record";
    case Kind::UnknownSigner:
      return "record " + id + " certified by " + device_id_debug(signer) + ", which is not in the set";
    case Kind::AnchorNotSelfAdded: return "record " + id + ": anchor must be added by itself";
    case Kind::SignerNotAdder: return "record " + id + ": certificate signer differs from added_by";
    case Kind::UndecodableMaterial:
      return "record " + id + " carries undecodable key or signature material: " + decode.message();
    case Kind::MalformedMaterial: return "record " + id + " carries malformed key or signature material";
    case Kind::SmallOrderExchangeKey: return "record " + id + " carries a small-order exchange key";
    case Kind::BadSignature: return "record " + id + ": certificate signature is invalid";
    case Kind::Unreachable: return "record " + id + " does not chain to the anchor (a mutually-certified island)";
  }
  return "device set error";
}

std::expected<void, DeviceSetError> DeviceSetState::verify() const {
  using K = DeviceSetError::Kind;
  const auto fail = [](K kind, const DeviceId& record) {
    return std::unexpected(DeviceSetError{kind, record, {}, {}});
  };
  if (devices.empty()) return fail(K::NoAnchor, {});

  std::unordered_map<DeviceId, std::size_t> index;
  index.reserve(devices.size());
  std::size_t anchors = 0;
  std::size_t anchor = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const DeviceRecord& r = devices[i];
    if (!index.emplace(r.device_id, i).second) return fail(K::DuplicateDevice, r.device_id);
    if (r.certificate.signer_device_id == r.device_id) {
      if (r.added_by != r.device_id) return fail(K::AnchorNotSelfAdded, r.device_id);
      ++anchors;
      anchor = i;
    } else if (r.certificate.signer_device_id != r.added_by) {
      return fail(K::SignerNotAdder, r.device_id);
    }
  }
  if (anchors == 0) return fail(K::NoAnchor, {});
  if (anchors > 1) return fail(K::MultipleAnchors, {});

  // A signer usually certifies many records: its key is decoded and checked once.
  std::vector<std::optional<Key32>> signer_keys(devices.size());
  for (const DeviceRecord& r : devices) {
    const auto undecodable = [&](KeyDecodeError e) { return DeviceSetError{K::UndecodableMaterial, r.device_id, {}, std::move(e)}; };
    const auto found = index.find(r.certificate.signer_device_id);
    if (found == index.end()) {
      return std::unexpected(DeviceSetError{K::UnknownSigner, r.device_id, r.certificate.signer_device_id, {}});
    }
    std::optional<Key32>& signer_key = signer_keys[found->second];
    if (!signer_key) {
      const Key32 key = TRY_MAP(decode_key(devices[found->second].signing_key), undecodable);
      if (!is_ed25519_point(key)) return fail(K::MalformedMaterial, r.device_id);
      signer_key = key;
    }
    const Signature64 signature = TRY_MAP(decode_signature(r.certificate.signature), undecodable);
    if (!is_ed25519_signature(signature)) return fail(K::MalformedMaterial, r.device_id);
    const Key32 exchange = TRY_MAP(decode_key(r.exchange_key), undecodable);
    if (is_small_order(exchange)) return fail(K::SmallOrderExchangeKey, r.device_id);
    const Key32 signing = TRY_MAP(decode_key(r.signing_key), undecodable);
    const auto statement = device_certificate_statement(account_id, r.device_id, signing, exchange);
    if (!verify_ed25519(*signer_key, statement, signature)) return fail(K::BadSignature, r.device_id);
  }

  // Breadth-first from the anchor over "certified by" links, in set order, as the set's readers do.
  std::vector<bool> listed(devices.size(), false);
  std::vector<std::size_t> order{anchor};
  listed[anchor] = true;
  for (std::size_t next = 0; next < order.size(); ++next) {
    const DeviceId& certifier = devices[order[next]].device_id;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (i != anchor && !listed[i] && devices[i].certificate.signer_device_id == certifier) {
        listed[i] = true;
        order.push_back(i);
      }
    }
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (!listed[i]) return fail(K::Unreachable, devices[i].device_id);
  }
  return {};
}

}  // namespace corvane::crypto

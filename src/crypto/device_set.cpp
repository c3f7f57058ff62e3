#include "crypto/device_set.h"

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

}  // namespace corvane::crypto

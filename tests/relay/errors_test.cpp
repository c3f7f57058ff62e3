// The texts the user sees for relay failures, word for word, and the whole-second clock.
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "relay/errors.h"
#include "relay/unix_clock.h"

namespace corvane::relay::errors_test {

const crypto::DeviceId kDevice = *Uuid::parse("0190F5A2-7C3E-7A10-9B2C-5D4E3F2A1B0C");

TEST(RelayErrorTexts, StoreAndRestoreFailures) {
  const std::string unreadable =
      "the saved relay state could not be read, so companion devices are disabled until it is repaired and the app "
      "is restarted: ";
  const StateLoadError channel = StateLoadError::channel_pickle(kDevice, "bad mac");
  struct Text {
    std::string got;
    std::string want;
  };
  const Text cases[] = {
      {StoreError::io(IoError::from_errno(EISDIR)).message(), "relay state io: Is a directory (os error 21)"},
      {StoreError{StoreError::Kind::Json, "trailing characters at line 1 column 3"}.message(),
       "relay state json: trailing characters at line 1 column 3"},
      {StoreError::task("panicked").message(), "relay state persistence task failed: panicked"},
      {StateLoadError::from_store(StoreError::io(IoError::from_errno(EACCES))).message(),
       "store: relay state io: Permission denied (os error 13)"},
      {StateLoadError::identity_pickle("wrong key").message(), "identity pickle: wrong key"},
      {channel.message(), "channel pickle for DeviceId(0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c): bad mac"},
      {StateLoadError::device_set("no self-signed anchor record").message(),
       "persisted device set failed verification: no self-signed anchor record"},
      {StateLoadError::inconsistent().message(),
       "persisted state is inconsistent: an account and its device set must be present together"},
      {RelayFault{RelayFault::Kind::StateUnreadable, channel.message()}.message(),
       unreadable + "channel pickle for DeviceId(0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c): bad mac"},
      {RelayFault{RelayFault::Kind::MessageDropped, {}}.message(),
       "a message to a companion device could not be saved before sending and was dropped"},
      {RelayFault{RelayFault::Kind::BufferOverflow, {}}.message(),
       "the offline message buffer overflowed; the oldest undelivered messages were dropped"},
      {RelayFault{RelayFault::Kind::SaveFailed, "relay state io: disk full"}.message(),
       "saving relay state failed: relay state io: disk full"},
      {RelayFault{RelayFault::Kind::InsecureEndpoint, {}}.message(),
       "the relay endpoint is not secure (must be wss://); refusing to connect"},
      {RelayFault{RelayFault::Kind::DeviceUnknown, {}}.message(),
       "the relay no longer recognizes this device; pair it again to reconnect"},
      {RelayFault{RelayFault::Kind::AppTooOld, {}}.message(),
       "this app version is too old for the relay service; update the app to reconnect companion devices"},
  };
  for (const Text& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RelayErrorTexts, PairingEndsAndSteps) {
  struct Text {
    PairingFailure failure;
    std::string_view want;
  };
  const Text cases[] = {
      {PairingFailure::closed(PairCloseReason::Completed), "the pairing window closed"},
      {PairingFailure::closed(PairCloseReason::Expired), "the pairing window timed out before the device finished"},
      {PairingFailure::closed(PairCloseReason::PeerLeft), "the pairing device disconnected"},
      {PairingFailure::closed(PairCloseReason::Unknown), "the pairing window was closed for a reason this app version does not recognize"},
      {PairingFailure::enroll_refused(RelayErrorCode::DeviceExists, "exists"), "the relay refused the enrollment (DeviceExists): exists"},
      {PairingFailure::enroll_refused(RelayErrorCode::Unknown, ""), "the relay refused the enrollment (Unknown): "},
      {PairingFailure::connection_dropped(), "the connection dropped during enrollment; the device may need to be paired again"},
  };
  for (const Text& c : cases) EXPECT_EQ(c.failure.message(), c.want);

  EXPECT_EQ(pairing_notice_text(PairingNoticeKind::GuestUnverified), "a pairing device could not be verified");
  EXPECT_EQ(pairing_notice_text(PairingNoticeKind::EnrollFailed), "could not enroll the pairing device");
  EXPECT_EQ(pairing_notice_text(PairingNoticeKind::SetVerifyFailed), "the device set failed verification after enrollment");
  EXPECT_EQ(pairing_notice_text(PairingNoticeKind::HandshakeFailed), "could not complete the pairing handshake");
  EXPECT_EQ(pairing_notice_text(PairingNoticeKind::SaveFailed), "could not save state while pairing");
}

TEST(RelayErrorTexts, CodeNamesAndWireStringsPair) {
  const std::string_view names[] = {"AuthRequired",  "AuthFailed",   "UnsupportedProto", "BadFrame",
                                    "UnknownDevice", "DeviceExists", "BadCertificate",   "UnknownRecipient",
                                    "PayloadTooLarge", "RateLimited", "QueueFull",       "PairNotFound",
                                    "PairExpired",   "Internal",     "Unknown"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto code = static_cast<RelayErrorCode>(i);
    EXPECT_EQ(relay_error_code_name(code), names[i]);
    EXPECT_EQ(relay_error_code_from_wire(relay_error_code_wire(code)), code) << names[i];
  }
}

TEST(UnixSeconds, WholeSecondsAndNothingBeforeTheEpoch) {
  using namespace std::chrono;
  ManualClock clock;
  struct At {
    Clock::system_time t;
    std::uint64_t want;
  };
  const At cases[] = {
      {Clock::system_time{} + milliseconds(1999), 1},
      {Clock::system_time{} + seconds(1700000000) + nanoseconds(999999999), 1700000000},
      {Clock::system_time{}, 0},
      {Clock::system_time{} - milliseconds(1), 0},
      {Clock::system_time{} - hours(24 * 365), 0},
  };
  for (const At& c : cases) {
    clock.set_system(c.t);
    EXPECT_EQ(clock::unix_seconds(clock), c.want) << c.t.time_since_epoch().count();
  }
  EXPECT_GT(clock::unix_seconds(), 1700000000u);
}

}  // namespace corvane::relay::errors_test

// Device crypto, each figure beside an anchor measured in the same run:
// - one channel message (encrypt on one end, decrypt on the other) of 1 KiB, 64 KiB and 1 MiB, beside
//   libsodium's crypto_secretbox_easy + crypto_secretbox_open_easy of the same bytes (the ratio is shown;
//   the channel adds the Olm ratchet step, its AES-CBC + HMAC-SHA-256 and base64 at the library boundary);
// - verifying a device set of 50 records, beside 50 bare crypto_sign_verify_detached calls over the same
//   statements; the target is at most 1.5 times the anchor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sodium.h>

#include "crypto/channel.h"
#include "crypto/device_set.h"
#include "crypto/identity.h"
#include "crypto/pairing.h"
#include "crypto/statements.h"

namespace {

using namespace corvane::crypto;

const AccountId kAccount = *corvane::Uuid::parse("0190f5a2-7c3e-7a10-9b2c-5d4e3f2a1b0c");

// A desktop channel and the companion's end of it, paired and past their first exchange.
struct Pair {
  std::optional<PeerChannel> desktop;
  std::optional<PeerChannel> phone;
};

Pair& pair() {
  static Pair p = [] {
    Pair out;
    auto desktop = DeviceIdentity::generate();
    auto phone = DeviceIdentity::generate();
    const PairingQr qr = pairing_qr(desktop, "wss://relay.test", kAccount, corvane::ids::new_uuid_v4(), "t");
    auto session = OlmSession::outbound(phone.account(), desktop.exchange_key_bytes(), *decode_key(qr.host_one_time_key));
    out.phone.emplace(PeerDevice{desktop.device_id(), desktop.signing_key(), desktop.exchange_key()}, std::move(*session));
    const auto statement = guest_hello_statement(kAccount, phone.device_id(), phone.exchange_key_bytes(), phone.signing_key_bytes());
    GuestHello hello{phone.device_id(), "Phone", phone.signing_key(), phone.exchange_key(),
                     encode_key_text(phone.sign_statement(statement))};
    auto accepted = accept_first_payload(desktop, kAccount, *out.phone->encrypt_text(corvane::json::to_json(hello)));
    if (!accepted) std::abort();
    out.desktop.emplace(accepted->peer, std::move(accepted->session));
    auto welcome = out.desktop->encrypt_text("{}");
    if (!out.phone->decrypt(*welcome)) std::abort();
    return out;
  }();
  return p;
}

void BM_channel_message(benchmark::State& state) {
  Pair& p = pair();
  Bytes plaintext(static_cast<std::size_t>(state.range(0)));
  random_bytes(plaintext);
  for (auto _ : state) {
    auto envelope = p.phone->encrypt(plaintext);
    auto opened = p.desktop->decrypt(*envelope);
    if (!opened || opened->size() != plaintext.size()) state.SkipWithError("the message does not round-trip");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_secretbox_anchor(benchmark::State& state) {
  Bytes plaintext(static_cast<std::size_t>(state.range(0)));
  random_bytes(plaintext);
  unsigned char key[crypto_secretbox_KEYBYTES], nonce[crypto_secretbox_NONCEBYTES];
  crypto_secretbox_keygen(key);
  randombytes_buf(nonce, sizeof nonce);
  for (auto _ : state) {
    Bytes boxed(plaintext.size() + crypto_secretbox_MACBYTES);
    crypto_secretbox_easy(boxed.data(), plaintext.data(), plaintext.size(), nonce, key);
    Bytes opened(plaintext.size());
    if (crypto_secretbox_open_easy(opened.data(), boxed.data(), boxed.size(), nonce, key) != 0) {
      state.SkipWithError("the anchor does not open");
    }
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

struct SetSample {
  DeviceSetState set;
  std::vector<std::vector<std::uint8_t>> statements;
  std::vector<Signature64> signatures;
  std::vector<Key32> signer_keys;
};

const SetSample& set_sample() {
  static SetSample s = [] {
    SetSample out;
    auto desktop = DeviceIdentity::generate();
    out.set = DeviceSetState{kAccount, {*anchor_record(desktop, kAccount, "Desktop", 1)}};
    for (int i = 1; i < 50; ++i) {
      auto phone = DeviceIdentity::generate();
      GuestHello hello{phone.device_id(), "Phone", phone.signing_key(), phone.exchange_key(), {}};
      out.set.devices.push_back(*enroll_record(desktop, kAccount, hello, 2));
    }
    for (const DeviceRecord& r : out.set.devices) {
      out.statements.push_back(
          device_certificate_statement(kAccount, r.device_id, *decode_key(r.signing_key), *decode_key(r.exchange_key)));
      out.signatures.push_back(*decode_signature(r.certificate.signature));
      out.signer_keys.push_back(desktop.signing_key_bytes());
    }
    if (!out.set.verify()) std::abort();
    return out;
  }();
  return s;
}

void BM_verify_set_50(benchmark::State& state) {
  const SetSample& s = set_sample();
  for (auto _ : state) {
    auto ok = s.set.verify();
    if (!ok) state.SkipWithError("the set does not verify");
    benchmark::DoNotOptimize(ok);
  }
}

void BM_sign_verify_detached_50_anchor(benchmark::State& state) {
  const SetSample& s = set_sample();
  for (auto _ : state) {
    int bad = 0;
    for (std::size_t i = 0; i < s.statements.size(); ++i) {
      bad += crypto_sign_verify_detached(s.signatures[i].data(), s.statements[i].data(), s.statements[i].size(),
                                         s.signer_keys[i].data());
    }
    if (bad != 0) state.SkipWithError("the anchor does not verify");
    benchmark::DoNotOptimize(bad);
  }
}

constexpr std::int64_t kKiB = 1024;
BENCHMARK(BM_channel_message)->Arg(kKiB)->Arg(64 * kKiB)->Arg(1024 * kKiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_secretbox_anchor)->Arg(kKiB)->Arg(64 * kKiB)->Arg(1024 * kKiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_verify_set_50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sign_verify_detached_50_anchor)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then each figure beside its anchor with their ratio.
class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.error_occurred) us_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-28s %14s %14s %8s %8s\n", "figure", "ours us", "anchor us", "ratio", "target");
    for (const char* size : {"1024", "65536", "1048576"}) {
      line(std::string("channel message ") + size + " B", us_[std::string("BM_channel_message/") + size],
           us_[std::string("BM_secretbox_anchor/") + size], "shown");
    }
    line("verify 50-device set", us_["BM_verify_set_50"], us_["BM_sign_verify_detached_50_anchor"], "<=1.50");
  }

 private:
  static void line(const std::string& name, double ours, double anchor, const char* target) {
    std::printf("%-28s %14.1f %14.1f %8.2f %8s\n", name.c_str(), ours, anchor, anchor > 0 ? ours / anchor : 0.0, target);
  }
  std::map<std::string, double> us_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

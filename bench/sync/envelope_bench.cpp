// bench_sync_envelope: seal/open throughput of the op envelope
// (sync::envelope::encrypt_op / decrypt_op, which derive a per-op key with
// HKDF-SHA256 on every call) against bare libsodium XChaCha20-Poly1305 on
// the same data. Goal: within 1.2x at 1 KB and 1 MiB. Also prints the
// authored envelope (two Ed25519 signatures) for reference.
//
//   bench_sync_envelope [--rounds N]
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "sync/envelope.hpp"
#include "sync/keys.hpp"
#include "sync/op_auth.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace env = sync::envelope;

// Median over `rounds` of the time per call, in nanoseconds.
double time_per_call(int rounds, long calls, const std::function<void()>& fn) {
  std::vector<double> per_call;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (long i = 0; i < calls; ++i) fn();
    per_call.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls);
  }
  std::sort(per_call.begin(), per_call.end());
  return per_call[per_call.size() / 2];
}

volatile uint8_t g_sink;

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  sync::ensure_sodium();
  const auto key = sync::SecretKey32::random();
  const env::OpId op_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::array<uint8_t, 24> zero_nonce{};

  std::printf("%-10s %-6s %14s %14s %8s\n", "size", "op", "envelope MB/s", "bare MB/s", "ratio");
  bool within_goal = true;
  for (std::size_t size : {std::size_t{1000}, std::size_t{1} << 20}) {
    const long calls = size < 4096 ? 200000 : 300;
    std::vector<uint8_t> plain(size, 0x5a);
    std::vector<uint8_t> bare_out(size + 16);
    std::vector<uint8_t> bare_back(size);
    const std::vector<uint8_t> sealed = env::encrypt_op(key, op_id, plain);
    crypto_aead_xchacha20poly1305_ietf_encrypt(bare_out.data(), nullptr, plain.data(), size, op_id.data(), 16,
                                               nullptr, zero_nonce.data(), key.data());

    const double seal = time_per_call(rounds, calls, [&] { g_sink = env::encrypt_op(key, op_id, plain)[20]; });
    const double bare_seal = time_per_call(rounds, calls, [&] {
      // The bare side allocates its output too, as encrypt_op must.
      std::vector<uint8_t> out(size + 32);
      crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 16, nullptr, plain.data(), size, op_id.data(), 16,
                                                 nullptr, zero_nonce.data(), key.data());
      g_sink = out[20];
    });
    const double open = time_per_call(rounds, calls, [&] { g_sink = env::decrypt_op(key, sealed).ok(); });
    const double bare_open = time_per_call(rounds, calls, [&] {
      std::vector<uint8_t> out(size);
      g_sink = static_cast<uint8_t>(crypto_aead_xchacha20poly1305_ietf_decrypt(
          out.data(), nullptr, nullptr, bare_out.data(), bare_out.size(), op_id.data(), 16, zero_nonce.data(),
          key.data()));
    });
    const double mb = static_cast<double>(size) / 1e6;
    for (auto [name, ours, bare] : {std::tuple{"seal", seal, bare_seal}, std::tuple{"open", open, bare_open}}) {
      const double ratio = ours / bare;
      within_goal &= ratio <= 1.2;
      std::printf("%-10zu %-6s %14.1f %14.1f %7.2fx\n", size, name, mb / (ours * 1e-9), mb / (bare * 1e-9), ratio);
    }
  }

  // The authored envelope around it, for reference (no goal).
  const auto device = sync::keys::generate_device_keys();
  const auto user = sync::SigningKey::generate();
  for (std::size_t size : {std::size_t{1000}, std::size_t{1} << 20}) {
    const long calls = size < 4096 ? 5000 : 50;
    std::vector<uint8_t> payload(size, 0x5a);
    const auto sealed = sync::op_auth::seal_authored(key, op_id, payload, device, user);
    const double seal = time_per_call(rounds, calls, [&] {
      g_sink = sync::op_auth::seal_authored(key, op_id, payload, device, user)[20];
    });
    const double open = time_per_call(rounds, calls, [&] {
      auto o = sync::op_auth::open_authored(key, sealed);
      g_sink = o.ok() && sync::op_auth::verify_authored(o.value().op_id, *o.value().author, o.value().payload,
                                                        user.public_key());
    });
    std::printf("authored %-8zu seal %9.1f us   open+verify %9.1f us\n", size, seal / 1e3, open / 1e3);
  }
  std::printf("goal (envelope within 1.2x of bare): %s\n", within_goal ? "met" : "NOT met");
  return 0;
}

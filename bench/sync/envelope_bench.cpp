// bench_sync_envelope: the op envelope and the authored envelope against
// bare libsodium doing the same work, interleaved in one run, on thread CPU
// time (the machine is shared; CPU time leaves out the waits). Rows:
//  - seal and open of the op envelope (sync::envelope::encrypt_op /
//    decrypt_op, which derive a per-op key with HKDF-SHA256 on every call)
//    at 1 KB, 1 MiB and 100 MiB, as attachment objects are opened;
//  - open + verify of the authored envelope (sync::op_auth::open_authored,
//    verify_authored) against a bare reader of the exact layout
//    seal_authored writes: HKDF, decrypt, base64 of the payload into a
//    buffer after the op id, the two Ed25519 checks.
// Goal: within 1.2x at every size, and the open's peak heap (beyond the
// sealed input) at most 2x the sealed object. Before timing, both sides
// open the same bytes once and their answers are compared.
//
//   bench_sync_envelope [--rounds N] [--no-large]
#include <sodium.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "common/compare.hpp"
#include "common/heap_counter.hpp"
#include "sync/envelope.hpp"
#include "sync/keys.hpp"
#include "sync/op_auth.hpp"

namespace {

namespace env = sync::envelope;
namespace op_auth = sync::op_auth;
using sync::Bytes;
using sync::ByteView;

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

template <class F>
bool cpu_calls(int calls, F& f, double& ms_per_call) {
  const double t0 = thread_cpu_ms();
  for (int i = 0; i < calls; ++i)
    if (!f()) return false;
  ms_per_call = (thread_cpu_ms() - t0) / calls;
  return true;
}

// bench_compare::compare on thread CPU time: warm-up, then rounds that
// alternate which side goes first.
template <class Ours, class Ref>
bench_compare::Figures compare_cpu(int rounds, int calls, Ours&& ours, Ref&& ref) {
  return bench_compare::compare_timed([](int n, auto& f, double& ms) { return cpu_calls(n, f, ms); }, rounds, calls, 1,
                                      ours, ref);
}

std::unique_ptr<uint8_t[]> raw(std::size_t n) { return std::make_unique_for_overwrite<uint8_t[]>(n ? n : 1); }

// HKDF-SHA256 with an empty salt, 32 bytes of output, on libsodium's HMAC.
void bare_per_op_key(const uint8_t* content_key, const uint8_t* op_id, uint8_t* out) {
  // The empty salt's keyed state is the same every call.
  static const crypto_auth_hmacsha256_state zero_salt = [] {
    static const uint8_t zeros[32] = {};
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, zeros, sizeof zeros);
    return st;
  }();
  uint8_t prk[32];
  crypto_auth_hmacsha256_state st = zero_salt;
  crypto_auth_hmacsha256_update(&st, content_key, 32);
  crypto_auth_hmacsha256_final(&st, prk);
  static constexpr std::string_view kLabel = "quorvel-op-v1";
  uint8_t info[kLabel.size() + 16 + 1];
  std::memcpy(info, kLabel.data(), kLabel.size());
  std::memcpy(info + kLabel.size(), op_id, 16);
  info[sizeof info - 1] = 1;
  crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
  crypto_auth_hmacsha256_update(&st, info, sizeof info);
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(prk, sizeof prk);
}

const uint8_t kZeroNonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {};

// The op envelope opened into a fresh buffer.
std::unique_ptr<uint8_t[]> bare_decrypt(const uint8_t* key, ByteView sealed, std::size_t& len) {
  if (sealed.size() < 32) return nullptr;
  uint8_t op_key[32];
  bare_per_op_key(key, sealed.data(), op_key);
  len = sealed.size() - 32;
  auto plain = raw(len);
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.get(), nullptr, nullptr, sealed.data() + 16,
                                                            sealed.size() - 16, sealed.data(), 16, kZeroNonce,
                                                            op_key);
  sodium_memzero(op_key, sizeof op_key);
  return rc == 0 ? std::move(plain) : nullptr;
}

bool b64_fixed(std::string_view text, uint8_t* out, std::size_t n) {
  std::size_t len = 0;
  const char* end = nullptr;
  return sodium_base642bin(out, n, text.data(), text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) ==
             0 &&
         end == text.data() + text.size() && len == n;
}

// Opens and checks the authored envelope in the layout seal_authored
// writes; the payload ends up in `payload` when it is given.
bool bare_open_authored(const uint8_t* key, ByteView sealed, const uint8_t* user_pk, Bytes* payload) {
  std::size_t len = 0;
  auto plain = bare_decrypt(key, sealed, len);
  if (!plain) return false;
  const std::string_view t(reinterpret_cast<const char*>(plain.get()), len);
  constexpr std::string_view kHead = "{\"av\":1,\"p\":\"";
  if (t.substr(0, kHead.size()) != kHead) return false;
  const std::size_t p_end = t.find('"', kHead.size());
  if (p_end == std::string_view::npos) return false;
  const std::string_view p = t.substr(kHead.size(), p_end - kHead.size());
  // The rest: ","aid":"<36>","apk":"<44>","osig":"<88>","asig":"<88>"}
  std::string_view rest = t.substr(p_end);
  auto member = [&](std::string_view name, std::size_t n) -> std::string_view {
    const std::string lead = "\",\"" + std::string(name) + "\":\"";
    if (rest.substr(0, lead.size()) != lead || rest.size() < lead.size() + n) return {};
    const std::string_view v = rest.substr(lead.size(), n);
    rest.remove_prefix(lead.size() + n);
    return v;
  };
  const std::string_view aid = member("aid", 36), apk = member("apk", 44), osig = member("osig", 88),
                         asig = member("asig", 88);
  if (aid.empty() || asig.empty() || rest != "\"}") return false;
  uint8_t apk_b[32], osig_b[64], asig_b[64];
  if (!b64_fixed(apk, apk_b, 32) || !b64_fixed(osig, osig_b, 64) || !b64_fixed(asig, asig_b, 64)) return false;

  auto message = raw(16 + p.size() / 4 * 3);
  std::memcpy(message.get(), sealed.data(), 16);
  std::size_t n = 0;
  const char* end = nullptr;
  if (sodium_base642bin(message.get() + 16, p.size() / 4 * 3, p.data(), p.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != p.data() + p.size())
    return false;
  plain.reset();
  const bool good = crypto_sign_verify_detached(asig_b, apk_b, 32, user_pk) == 0 &&
                    crypto_sign_verify_detached(osig_b, message.get(), 16 + n, apk_b) == 0;
  if (good && payload) payload->assign(message.get() + 16, message.get() + 16 + n);
  return good;
}

Bytes pseudo_random(std::size_t n) {
  std::mt19937_64 rng(n);
  Bytes out(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// Peak heap of one call beyond what was held before it.
template <class F>
int64_t peak_of(F&& f) {
  const int64_t started = bench_heap::start();
  f();
  return bench_heap::peak_since(started);
}

volatile uint8_t g_sink;
bool g_met = true;

void row(const char* what, std::size_t size, const bench_compare::Figures& f, bool equal, int64_t ours_peak,
         int64_t ref_peak, std::size_t object) {
  if (!f.ok) {
    std::printf("%-22s %10zu failed\n", what, size);
    g_met = false;
    return;
  }
  const double peak_x = static_cast<double>(ours_peak) / static_cast<double>(object);
  g_met &= equal && f.ratio_median <= 1.2 && peak_x <= 2.0;
  std::printf("%-22s %10zu %10.3f %10.3f %7.2fx %7.2fx %8.2fx %8.2fx  %s\n", what, size, f.ours_ms, f.ref_ms,
              f.ratio_median, f.ratio_min, peak_x, static_cast<double>(ref_peak) / static_cast<double>(object),
              equal ? "equal" : "DIFFER");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9;
  bool large = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--no-large") == 0) large = false;
  }
  sync::ensure_sodium();
  const auto key = sync::SecretKey32::random();
  const env::OpId op_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const auto device = sync::keys::generate_device_keys();
  const auto user = sync::SigningKey::generate();
  const auto user_pk = user.public_key();

  std::vector<std::size_t> sizes = {1000, std::size_t{1} << 20};
  if (large) sizes.push_back(std::size_t{100} << 20);
  std::printf("%d rounds; thread CPU ms per call (medians); peak heap of one call over the sealed size\n", rounds);
  std::printf("%-22s %10s %10s %10s %8s %8s %9s %9s  %s\n", "row", "bytes", "ours ms", "bare ms", "median", "min",
              "ours peak", "bare peak", "answers");
  for (std::size_t size : sizes) {
    const int calls = size < 4096 ? 4000 : size < (std::size_t{8} << 20) ? 40 : 1;
    const int r = size < (std::size_t{8} << 20) ? rounds : std::min(rounds, 5);
    const Bytes plain = pseudo_random(size);

    // The op envelope.
    const Bytes sealed = env::encrypt_op(key, op_id, plain);
    auto seal = compare_cpu(r, calls, [&] {
                              g_sink = env::encrypt_op(key, op_id, plain)[20];
                              return true;
                            },
                            [&] {
                              uint8_t op_key[32];
                              bare_per_op_key(key.data(), op_id.data(), op_key);
                              Bytes out(size + 32);
                              std::memcpy(out.data(), op_id.data(), 16);
                              crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 16, nullptr, plain.data(),
                                                                         size, op_id.data(), 16, nullptr, kZeroNonce,
                                                                         op_key);
                              g_sink = out[20];
                              return true;
                            });
    {
      uint8_t op_key[32];
      bare_per_op_key(key.data(), op_id.data(), op_key);
      Bytes out(size + 32);
      std::memcpy(out.data(), op_id.data(), 16);
      crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 16, nullptr, plain.data(), size, op_id.data(), 16,
                                                 nullptr, kZeroNonce, op_key);
      row("envelope seal", size, seal, out == sealed, 0, 0, sealed.size());
    }
    auto ours_open = [&] { return env::decrypt_op(key, sealed).ok(); };
    auto bare_open = [&] {
      std::size_t len = 0;
      return bare_decrypt(key.data(), sealed, len) != nullptr;
    };
    bool equal = false;
    {
      auto o = env::decrypt_op(key, sealed);
      std::size_t len = 0;
      auto b = bare_decrypt(key.data(), sealed, len);
      equal = o.ok() && b && o.value().plaintext == Bytes(b.get(), b.get() + len) && o.value().plaintext == plain;
    }
    const int64_t ours_peak = peak_of(ours_open), bare_peak = peak_of(bare_open);
    row("envelope open", size, compare_cpu(r, calls, ours_open, bare_open), equal, ours_peak, bare_peak,
        sealed.size());

    // The authored envelope.
    const Bytes authored = op_auth::seal_authored(key, op_id, plain, device, user);
    auto ours_authored = [&] {
      auto o = op_auth::open_authored(key, authored);
      return o.ok() && o.value().author && op_auth::verify_authored(o.value().op_id, *o.value().author,
                                                                     o.value().payload, user_pk);
    };
    auto bare_authored = [&] { return bare_open_authored(key.data(), authored, user_pk.data(), nullptr); };
    {
      auto o = op_auth::open_authored(key, authored);
      Bytes b;
      equal = o.ok() && bare_open_authored(key.data(), authored, user_pk.data(), &b) && o.value().payload == b &&
              b == plain;
    }
    const int64_t ours_a_peak = peak_of(ours_authored), bare_a_peak = peak_of(bare_authored);
    row("authored open+verify", size, compare_cpu(r, calls, ours_authored, bare_authored), equal, ours_a_peak,
        bare_a_peak, authored.size());
  }
  std::printf("goal (within 1.2x, peak at most 2x the object): %s\n", g_met ? "met" : "NOT met");
  return 0;
}

// bench_sync_wire: the relay client against bare libcurl on the same test
// relay and the same bytes, side by side in one run: get_attachment of a
// 104 MiB object (bare: into a pre-sized buffer), a get_ops page of 500 and
// a post_ops of 50. Goals: object time <= 1.2x and its peak heap <= 1.1x
// the object; the two JSON calls <= 1.3x.
//
//   bench_sync_wire [--rounds N]
#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/compare.hpp"
#include "relay/relay_process.hpp"
#include "sync/codec.hpp"
#include "sync/envelope.hpp"
#include "sync/keys.hpp"
#include "sync/signing.hpp"
#include "sync/wire/attachment_object.hpp"
#include "sync/wire/enroll.hpp"
#include "sync/wire/ops_page.hpp"
#include "sync/wire/pull.hpp"
#include "sync/wire/upload.hpp"

// Heap use through operator new, for the peak of one call.
static std::atomic<long long> g_live{0}, g_peak{0};

// Every block gets a 16-byte header holding its size, and the caller receives the address just
// past it. Sixteen rather than sizeof(size_t) bytes keeps the 16-byte alignment that malloc gives
// on common 64-bit platforms. The default array forms forward here, so vector and string storage
// is counted; what libcurl takes through malloc itself is not, on either side.
void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  const long long now = g_live += static_cast<long long>(n);
  long long peak = g_peak.load();
  // A failed exchange reloads `peak`, so the loop ends either by storing `now` or by finding that
  // another thread has already recorded a higher mark. With `now` 120 and `peak` 100 it tries to
  // store 120; if another thread got 130 in first, it stops and leaves 130.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // Steps back over the header to reach the address malloc returned; the size stored there takes
  // off exactly what operator new added. The two 16s must stay equal.
  char* base = static_cast<char*>(p) - 16;
  g_live -= static_cast<long long>(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
// The size passed in is ignored because the header already holds it, so both forms of delete lower
// the count alike.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace wire = sync::wire;

// `device` is borrowed, so the keys must outlive the Target.
struct Target {
  std::string url, user_id;
  sync::keys::DeviceKeys* device;
};

// libcurl calls this once per received chunk and treats any return other than the chunk's full
// size as a write error. The vector grows as needed unless the caller reserved room.
size_t into_buffer(char* data, size_t size, size_t n, void* out) {
  auto* v = static_cast<std::vector<uint8_t>*>(out);
  v->insert(v->end(), data, data + size * n);
  return size * n;
}

// One bare libcurl call with the four signed headers; the body into `out`.
bool bare(const Target& t, const char* method, const std::string& path, const std::string& body,
          std::vector<uint8_t>& out, const char* content_type = nullptr) {
  CURL* c = curl_easy_init();
  const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  // The signature is made from the same `path`, query included, that is appended to the base URL
  // below. Signing happens inside the call, so the bare side's time includes it.
  const auto s = sync::signing::sign_request(*t.device, method, path, bytes);
  curl_slist* h = nullptr;
  // curl_slist_append copies its string, so the temporaries built here may end with the statement.
  // The list itself is not copied by the handle and is freed only after the transfer.
  if (content_type) h = curl_slist_append(h, (std::string("Content-Type: ") + content_type).c_str());
  h = curl_slist_append(h, ("X-Device-Id: " + s.device_id).c_str());
  h = curl_slist_append(h, ("X-Timestamp: " + s.timestamp).c_str());
  h = curl_slist_append(h, ("X-Nonce: " + s.nonce).c_str());
  h = curl_slist_append(h, ("X-Sig: " + s.signature).c_str());
  const std::string url = t.url + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  if (std::strcmp(method, "POST") == 0) {
    // The explicit size keeps libcurl from measuring the body with strlen. The body pointer is not
    // copied either, so `body` must live until curl_easy_perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, into_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return rc == CURLE_OK && status == 200;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  relay_test::RelayProcess relay;
  auto user = sync::keys::user_keys_from_phrase(sync::keys::generate_seed_phrase());
  auto device = sync::keys::generate_device_keys();
  auto enrolled = wire::enroll::self_enroll(relay.base_url(), user, device, "bench");
  if (!enrolled.ok()) {
    std::fprintf(stderr, "enrol: %s\n", enrolled.error().display().c_str());
    return 1;
  }
  const Target t{relay.base_url(), enrolled.value().user_id, &device};
  const std::string users = "/v1/users/" + t.user_id;

  // 500 stored ops, the last 50 of them announced again by the post_ops side.
  std::vector<wire::upload::OpMetadata> metas;
  std::vector<sync::Bytes> blobs;
  for (int i = 0; i < 500; ++i) {
    // Bytes 1 to 63 hold the low byte of i and byte 0 the high byte, so all 500 blobs differ and
    // so do their hashes. Blobs 1 and 257, for example, are both filled with 1 but start with 0
    // and 1.
    sync::Bytes sealed(64, static_cast<uint8_t>(i));
    sealed[0] = static_cast<uint8_t>(i >> 8);
    const std::string hash = sync::envelope::blob_hash_hex(sealed);
    metas.push_back({hash, sealed.size(), sync::codec::base64_encode(sync::Bytes(32, 1)), "page_blob", 1, 0});
    blobs.push_back(std::move(sealed));
  }
  // The end iterator stays in range because 500 is a multiple of 50; another op count needs the
  // same property or a clamp.
  for (std::size_t i = 0; i < metas.size(); i += 50) {
    std::vector<wire::upload::OpMetadata> part(metas.begin() + static_cast<long>(i), metas.begin() + static_cast<long>(i + 50));
    auto r = wire::upload::post_ops(t.url, device, t.user_id, part);
    if (!r.ok()) return std::fprintf(stderr, "post_ops: %s\n", r.error().display().c_str()), 1;
  }
  for (std::size_t i = 0; i < metas.size(); ++i) {
    auto r = wire::upload::put_blob(t.url, device, t.user_id, metas[i].blob_hash, blobs[i]);
    if (!r.ok()) return std::fprintf(stderr, "put_blob: %s\n", r.error().display().c_str()), 1;
  }
  const std::vector<wire::upload::OpMetadata> batch(metas.end() - 50, metas.end());
  // Built once, outside the timing, so the bare side does not pay for encoding the body.
  const std::string batch_body = wire::upload::post_ops_body(batch);

  constexpr std::size_t kObject = 104u << 20;
  sync::Bytes object(kObject);
  // 131 is odd, so the bytes run through all 256 values before repeating: 0, 131, 6, 137 and so
  // on.
  for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<uint8_t>(i * 131);
  const std::string key = sync::envelope::blob_hash_hex(object);
  if (auto r = wire::attachment_object::put_attachment(t.url, device, t.user_id, key, object); !r.ok()) {
    return std::fprintf(stderr, "put_attachment: %s\n", r.error().display().c_str()), 1;
  }

  bench_compare::print_header();
  // get_ops page of 500: same bytes both sides.
  std::vector<uint8_t> ref_page;
  const std::string page_path = users + "/ops?" + wire::pull::ops_query(0, 500, std::nullopt);
  bool checked = bare(t, "GET", page_path, "", ref_page);
  auto ours_page = wire::pull::get_ops(t.url, device, t.user_id, 0, 500, std::nullopt);
  // The && chain guards the value() calls: neither page is compared unless the bare call succeeded
  // and ours returned all 500 ops.
  checked = checked && ours_page.ok() && ours_page.value().ops.size() == 500 &&
            wire::pull::parse_get_ops_response(std::string(ref_page.begin(), ref_page.end())).value() == ours_page.value();
  {
    // Where the decoded call spends its extra time: one page through each reader.
    const std::string text(ref_page.begin(), ref_page.end());
    // Mean milliseconds over 50 reads, or -1 as soon as one read fails.
    const auto per_page = [&](auto&& read) {
      const auto t0 = bench_compare::Clock::now();
      for (int i = 0; i < 50; ++i)
        if (!read()) return -1.0;
      return std::chrono::duration<double, std::milli>(bench_compare::Clock::now() - t0).count() / 50;
    };
    const double streaming = per_page([&] { return wire::ops_page::read_streaming(text).has_value(); });
    const double tree = per_page([&] { return wire::ops_page::read_tree(text).ok(); });
    checked = checked && wire::ops_page::read_streaming(text) == wire::ops_page::read_tree(text).value();
    std::printf("decoding one page of %zu bytes: streaming %.3f ms, tree %.3f ms\n", text.size(), streaming, tree);
  }
  auto f = bench_compare::compare(
      rounds, 3, 1, [&] { return wire::pull::get_ops(t.url, device, t.user_id, 0, 500, std::nullopt).ok(); },
      [&] {
        std::vector<uint8_t> out;
        // A body of any other length than the reference page counts as a failed call.
        return bare(t, "GET", page_path, "", out) && out.size() == ref_page.size();
      });
  bench_compare::print_row("wire get_ops page of 500 (decoded)", "bare libcurl, same bytes", "-", f, checked);

  auto f2 = bench_compare::compare(
      rounds, 3, 1, [&] { return wire::upload::post_ops(t.url, device, t.user_id, batch).ok(); },
      [&] {
        std::vector<uint8_t> out;
        return bare(t, "POST", users + "/ops", batch_body, out, "application/json");
      });
  bench_compare::print_row("wire post_ops of 50 (decoded)", "bare libcurl, same body", "-", f2, true);

  long long ours_peak = 0, ref_peak = 0;
  auto f3 = bench_compare::compare(
      rounds, 1, 1,
      [&] {
        const long long base = g_live.load();
        // Restarting the mark at the current live count leaves out what is already allocated, such
        // as the 104 MiB source object. From a base of 105 MiB, a mark of 212 MiB gives 107 MiB,
        // printed as 1.029 x object. This holds only while one call runs at a time.
        g_peak = base;
        auto r = wire::attachment_object::get_attachment(t.url, device, t.user_id, key);
        ours_peak = std::max(ours_peak, g_peak.load() - base);
        return r.ok() && r.value().size() == kObject;
      },
      [&] {
        const long long base = g_live.load();
        g_peak = base;
        std::vector<uint8_t> out;
        // Reserved after `base` is read, so the buffer counts towards the bare peak. Without it,
        // growth would hold the old and new buffers together and raise that peak.
        out.reserve(kObject);
        const bool ok = bare(t, "GET", users + "/attachments/" + key, "", out) && out.size() == kObject;
        ref_peak = std::max(ref_peak, g_peak.load() - base);
        return ok;
      });
  bench_compare::print_row("wire get_attachment 104 MiB", "bare libcurl, pre-sized buffer", "-", f3, true);
  std::printf("peak heap of one get_attachment: ours %.3f x object, bare %.3f x object\n",
              static_cast<double>(ours_peak) / kObject, static_cast<double>(ref_peak) / kObject);
  return 0;
}

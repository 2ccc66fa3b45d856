// bench_sync_adoption: epoch-key adoption (sync::rotation::
// fetch_and_store_epoch_keys) with nothing new to adopt, against the bare
// get_epoch_keys call to the same test relay, side by side in one run. The
// journal is the shared sync one (sync_journal.hpp, its unsent ops under
// epoch 1) plus 5,000 attachments uploaded under epoch 1; the relay holds
// epoch 1 wrapped to this device, whose secret the journal already holds.
// Goal: within 1.3x.
//
//   bench_sync_adoption [--rounds N]
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/compare.hpp"
#include "relay/relay_process.hpp"
#include "store/open.hpp"
#include "sync_config/config.hpp"
#include "sync/keys.hpp"
#include "sync/rotation.hpp"
#include "sync/sync_journal.hpp"
#include "sync/wire/enroll.hpp"
#include "sync/wire/epochs.hpp"

namespace {

constexpr int kAttachments = 5000;

bool add_attachments(sql::Connection& c) {
  if (!c.exec("BEGIN").ok()) return false;
  auto st = c.prepare(
      "INSERT INTO attachments (blob_hash, filename, size_bytes, sync, has_local, created_at, last_seen_at, "
      "object_key, object_epoch) VALUES (?, 'photo.jpg', 1000, 1, 1, '2026-01-01', '2026-01-01', ?, 1)");
  if (!st.ok()) return false;
  for (int i = 0; i < kAttachments; ++i) {
    const std::string hash = "blob-" + std::to_string(i);
    if (!st->bind_all(hash, "object-" + std::to_string(i)).ok() || !st->step().ok() || !st->reset().ok()) return false;
  }
  return c.exec("COMMIT").ok() && c.exec("ANALYZE").ok();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto db = db::init_placeholder();
  if (!db.ok()) return std::fprintf(stderr, "journal: %s\n", db.error().c_str()), 1;
  {
    auto guard = (*db)->lock();
    if (!bench_sync::fill_op_log(guard->conn(), 1) || !add_attachments(guard->conn())) {
      return std::fprintf(stderr, "fill failed: %s\n", guard->conn().errmsg().c_str()), 1;
    }
  }

  relay_test::RelayProcess relay;
  const std::string url = relay.base_url();
  const auto user = sync::keys::user_keys_from_phrase(sync::keys::generate_seed_phrase());
  const auto device = sync::keys::generate_device_keys();
  auto enrolled = sync::wire::enroll::self_enroll(url, user, device, "bench");
  if (!enrolled.ok()) return std::fprintf(stderr, "enrol: %s\n", enrolled.error().display().c_str()), 1;
  const std::string user_id = enrolled.value().user_id;

  // Epoch 1, published by this device and held by its journal.
  auto rotated = sync::rotation::rotate_after_revoke(**db, device, url, user_id, "");
  if (!rotated.ok()) return std::fprintf(stderr, "rotate: %s\n", rotated.error().c_str()), 1;

  // Nothing new: adoption stores nothing and leaves the journal as it was.
  bool checked = false;
  {
    auto adopted = sync::rotation::fetch_and_store_epoch_keys(**db, device, url, user_id);
    auto bare = sync::wire::epochs::get_epoch_keys(url, device, user_id);
    auto guard = (*db)->lock();
    auto epoch = sync::config::get_current_epoch(guard->conn());
    auto keyless = guard->conn().query_row(
        "SELECT (SELECT COUNT(*) FROM attachments WHERE object_epoch = 1) + "
        "(SELECT COUNT(*) FROM op_log WHERE state = 'local_only' AND epoch = 1)",
        [](const sql::Row& r) { return r.i64(0); });
    checked = adopted.ok() && *adopted == 0 && bare.ok() && bare.value().rows.size() == 1 &&
              bare.value().current_epoch == 1 && epoch.ok() && *epoch == 1 && keyless.ok() &&
              *keyless == kAttachments + bench_sync::kLocal;
  }

  const auto ours = [&] {
    auto r = sync::rotation::fetch_and_store_epoch_keys(**db, device, url, user_id);
    return r.ok() && *r == 0;
  };
  const auto ref = [&] { return sync::wire::epochs::get_epoch_keys(url, device, user_id).ok(); };
  bench_compare::print_header();
  const auto f = bench_compare::compare(rounds, 10, 3, ours, ref);
  bench_compare::print_row("epoch-key adoption, nothing new", "bare get_epoch_keys, same relay", "250,050 ops, 5,000 att",
                           f, checked);
  if (!f.ok || !checked) return 1;
  std::printf("goal <= 1.30x: %s\n", f.ratio_median <= 1.3 ? "met" : "missed");
  return 0;
}

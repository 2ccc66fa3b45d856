// The attachment object passes: the upload pass seals consented local blobs
// and puts them on the relay as objects of their own, then records the
// reference operation; the fetch pass downloads the objects that other
// devices referenced, opens and checks them and stores them locally. Both
// run on the sync tick and once at launch (installed into the attachment
// launch thread by `install_launch_passes`). They take the Db lock per step,
// never across file or relay I/O; their relay calls watch the thread's
// wire::http::ScopedStop, and a stopped pass ends at once. One upload pass
// and one fetch pass run at a time per journal: a second caller answers 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"
#include "sync/keys.hpp"
#include "sync/outcome.hpp"
#include "sync/secret.hpp"
#include "sync/wire/wire.hpp"

namespace attachments::backfill {

namespace fs = std::filesystem;

// ---- Upload ----

inline constexpr int64_t kFirstRetryDelayMs = 60'000;
inline constexpr int64_t kMaxRetryDelayMs = 3'600'000;

struct UploadCandidate {
  std::string blob_hash;
  std::optional<std::string> mime_type;
  bool operator==(const UploadCandidate&) const = default;
};

// Consented local rows without an object whose retry time has come,
// smallest first, less those whose bytes went inline in a committed
// operation. Holds the Db lock for the whole call.
base::Result<std::vector<UploadCandidate>> pending_object_upload_at(db::Db& db, int64_t now);

// The current epoch and its content key; "no content key for epoch {n} on
// attachment object upload" when this device does not hold it. The caller
// holds the Db lock.
base::Result<std::pair<int64_t, sync::SecretKey32>> seal_epoch_and_key(sql::Connection& conn,
                                                                       const sync::keys::UserKeys& user);

// The wait before the next attempt after `attempts` consecutive failures.
int64_t back_off_delay_ms(int64_t attempts);

// Records one more failed attempt of the row and its next retry time;
// failures are logged.
void back_off(db::Db& db, const std::string& blob_hash, int64_t now);

struct UploadFailure {
  enum class Kind { BeforePut, Put, Record };
  Kind kind = Kind::BeforePut;
  std::string text;
};

// What one candidate came to: recorded (counted), withdrawn in flight,
// skipped (blob missing or unreadable, or a failure that was logged and
// backed off), or stopped (the thread's stop flag ended the PUT).
enum class UploadStep { Recorded, Withdrawn, Skipped, Stopped };

// The recording step after a successful PUT: true when recorded, false when
// consent was withdrawn meanwhile (nothing written), or the failure text.
using RecordStep = std::function<base::Result<bool>(const std::string& blob_hash,
                                                    const std::optional<std::string>& mime_type, int64_t size,
                                                    const std::string& object_key, int64_t epoch)>;
// Deletes one relay object.
using DeleteStep = std::function<sync::wire::WireResult<std::pair<bool, int64_t>>(const std::string& object_key)>;

struct RelayTarget {
  const std::string& relay_url;
  const std::string& user_id;
  const sync::keys::DeviceKeys& device;
  const sync::keys::UserKeys& user;
};

// One candidate: read, seal, PUT, record, with the back-off and the object
// deletion after a failure. Logs every outcome.
UploadStep object_upload_with_at(db::Db& db, const fs::path& root, const RelayTarget& relay,
                                 const UploadCandidate& candidate, int64_t now, const RecordStep& record,
                                 const DeleteStep& del);

// The real recording: under the Db lock and one transaction, re-reads the
// consent, writes the object key, epoch and size, resets the back-off and
// records the attachment_blob reference operation.
base::Result<bool> record_object_upload(db::Db& db, op_log::OpLogEngine& engine, const std::string& blob_hash,
                                        const std::optional<std::string>& mime_type, int64_t size,
                                        const std::string& object_key, int64_t epoch);

// The pass: the number of uploads recorded, or the candidate query's error.
base::Result<uint64_t> run_object_upload_at(db::Db& db, const fs::path& root, const std::string& relay_url,
                                            const std::string& user_id, const sync::keys::DeviceKeys& device,
                                            const sync::keys::UserKeys& user, op_log::OpLogEngine& engine);

// ---- Fetch ----

struct FetchRow {
  std::string blob_hash;
  std::string object_key;
  int64_t epoch = 0;  // a missing epoch reads as 0
  bool operator==(const FetchRow&) const = default;
};

// Consented rows that are not local, carry an object key and are not swept,
// smallest first. The first successful call in the process also logs how
// many referenced rows carry no object key at all.
base::Result<std::vector<FetchRow>> pending_object_fetch(db::Db& db);

// One info line per epoch per process for objects this device cannot open.
void report_unopenable_epoch_once(int64_t epoch);

// The pass: downloads, opens, checks against the row's hash, stores and
// marks each fetchable row; calls the fetched callback with the count when
// it is above 0. Answers the count, or the selection's error.
base::Result<uint64_t> run_object_fetch_at(db::Db& db, const fs::path& root, const std::string& relay_url,
                                           const std::string& user_id, const sync::keys::DeviceKeys& device,
                                           const sync::keys::UserKeys& user);

// ---- Wiring ----

// Hands both passes to the attachment launch thread; call before it starts.
void install_launch_passes();

// Forgets the once-per-process log state (the unfetchable count, the
// reported epochs).
void reset_object_pass_state_for_tests();

}  // namespace attachments::backfill

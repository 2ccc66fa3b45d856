/*
 * Keeps the database passphrase in the system keyring between launches, still reads a key file
 * left in the data directory, and records in a small state file whether the keyring could be used.
 * Stores and deletions are queued to one worker thread, so they run in the order they were asked
 * for and callers do not wait; the read gets a thread of its own and a time limit. The state goes
 * from "pending" to "in-step" or "unavailable", and retrieve_key consults it before asking the
 * keyring. In a sandbox the keyring is left alone and only the key file is read.
 */
#include "store/keystore.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/durable.hpp"
#include "base/log.hpp"
#include "store/credential_store.hpp"
#include "store/encryption.hpp"

namespace crypto {
namespace {

auto logger() { return base::log::get("quorvel_lib::crypto"); }

// Flatpak sets this variable for the apps it runs; any value counts, even an empty one.
bool sandboxed() { return std::getenv("FLATPAK_ID") != nullptr; }

// Written by callers and by the worker thread, hence atomic. It covers this process only; what a
// later launch needs is in the state file.
std::atomic<StoreOutcome> g_store_outcome{StoreOutcome::None};

std::filesystem::path state_file_path(const std::filesystem::path& key_file) {
  return key_file.parent_path() / kKeyringStateFileName;
}

// The full path is part of the account name, so each data directory has its own keyring entry.
// Changing this text would leave stored keys unfound.
std::string account_for(const std::filesystem::path& key_file) { return "db-key:" + key_file.string(); }

// A passphrase carried by a queued job, zeroed when the job lets go of it.
struct CarriedSecret {
  std::string text;
  explicit CarriedSecret(std::string t) : text(std::move(t)) {}
  ~CarriedSecret() { wipe(text); }
  // Copying is off so that the destructor wipes the one text held here; a job shares the object
  // through a pointer instead.
  CarriedSecret(const CarriedSecret&) = delete;
  CarriedSecret& operator=(const CarriedSecret&) = delete;
};

// The file's third word, "pending", has no value here, because read_state never reports it.
enum class MirrorState { InStep, Unavailable };

const char* word(MirrorState s) { return s == MirrorState::InStep ? "in-step" : "unavailable"; }

void write_mirror_state(const std::filesystem::path& path, const char* text) {
  if (auto st = base::replace_durably(path, text, 0600); !st.ok())
    logger()->warn("could not record the keyring state: {}", st.error());
}

// The whole content of a file, or none when it cannot be read.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  // Reads until end of file, since one read may return less than the whole. A read broken off by a
  // signal is repeated; other errors discard what was gathered, wiped because it may be part of a
  // passphrase.
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      wipe(out);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // The buffer may have held the key. A plain memset on memory that is not read again could be
  // optimised away.
  explicit_bzero(buf, sizeof buf);
  ::close(fd);
  return out;
}

// The recorded state; anything but the two settled words is rewritten to
// "unavailable", since a job that never finished proves nothing.
std::optional<MirrorState> read_state(const std::filesystem::path& path) {
  auto content = read_whole(path);
  // No file means that nothing has been recorded yet, which callers treat differently from
  // "unavailable".
  if (!content) return std::nullopt;
  const char* ws = " \t\n\r\f\v";
  const auto first = content->find_first_not_of(ws);
  // "in-step" followed by a newline is still recognised; a file of blanks only becomes an empty
  // text and so counts as "unavailable".
  const std::string trimmed =
      first == std::string::npos ? std::string() : content->substr(first, content->find_last_not_of(ws) - first + 1);
  if (trimmed == "in-step") return MirrorState::InStep;
  if (trimmed != "unavailable") write_mirror_state(path, word(MirrorState::Unavailable));
  return MirrorState::Unavailable;
}

// The content is returned untrimmed: a trailing newline is part of the passphrase, and an empty
// file gives an empty passphrase rather than none. A failed chmod is logged and the key is still
// used.
std::optional<std::string> read_legacy_key_file(const std::filesystem::path& key_file) {
  auto content = read_whole(key_file);
  if (!content) return std::nullopt;
  if (::chmod(key_file.c_str(), 0600) != 0) logger()->warn("could not restrict the key file: {}", std::strerror(errno));
  return content;
}

// Runs on the worker thread. Without a keyring slot it ends before the state file is touched, so
// the earlier record stands.
void store_job(const std::filesystem::path& key_file, const CarriedSecret& secret) {
  auto slot = os::slot_for(account_for(key_file));
  if (!slot.ok()) {
    logger()->info("system keyring entry unavailable: {}", slot.error());
    g_store_outcome = StoreOutcome::NotKept;
    return;
  }
  const auto state_path = state_file_path(key_file);
  // Written before the keyring is changed, so a process killed halfway leaves a word that the next
  // read_state turns into "unavailable".
  write_mirror_state(state_path, "pending");
  auto outcome = key_mirror::mirror_into(**slot, secret.text);
  write_mirror_state(state_path, word(outcome.ok() ? MirrorState::InStep : MirrorState::Unavailable));
  g_store_outcome = outcome.ok() ? StoreOutcome::Kept : StoreOutcome::NotKept;
  if (!outcome.ok()) {
    logger()->info("the database key is not remembered for the next launch: system keyring: {}", outcome.error());
    return;
  }
  switch (*outcome) {
    case key_mirror::MirrorOutcome::Copied:
      logger()->info("copied the database key into the system keyring");
      break;
    case key_mirror::MirrorOutcome::Rewritten:
      logger()->warn("the system keyring held a different database key; rewrote it");
      break;
    case key_mirror::MirrorOutcome::InStep:
      break;
  }
  // Reached only when the keyring holds the key, as each failure has returned above. The key file
  // therefore survives a failed store.
  std::error_code ec;
  std::filesystem::remove(key_file, ec);
}

// Queues the store job with its own copy of the passphrase; a copy the queue
// does not take is zeroed at once.
bool schedule_mirror(const std::filesystem::path& key_file, const std::string& passphrase) {
  // std::function needs a copyable callable and CarriedSecret is not one, so the job captures a
  // shared pointer.
  auto secret = std::make_shared<CarriedSecret>(passphrase);
  return os::run_in_background([key_file, secret]() mutable {
    store_job(key_file, *secret);
    // Lets go of the text as soon as the job is done instead of when the callable is destroyed;
    // this is why the lambda is mutable.
    secret.reset();
  });
}

// Queued behind earlier stores, so a store asked for before the deletion cannot put the key back
// after it. The state file goes even if the keyring entry could not be removed, and later reads
// then find no record.
void delete_job(const std::filesystem::path& key_file) {
  auto slot = os::slot_for(account_for(key_file));
  if (!slot.ok()) {
    logger()->info("system keyring entry unavailable: {}", slot.error());
    return;
  }
  if (auto st = (*slot)->remove(); !st.ok())
    logger()->info("could not remove the database key from the system keyring: {}", st.error());
  std::error_code ec;
  std::filesystem::remove(state_file_path(key_file), ec);
}

}  // namespace

// A data directory variable that is empty or relative is ignored in favour of HOME: "/home/u"
// gives "/home/u/.local/share" as the base. If HOME is not absolute either, there is no path, and
// callers do without the stored key.
std::optional<std::filesystem::path> key_file_path() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home || !std::filesystem::path(home).is_absolute()) return std::nullopt;
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / "app.quorvel.Quorvel" / kKeyFileName;
}

// Success means only that the job was queued; how it ended is told by last_store_outcome.
base::Status store_key(const std::string& passphrase) {
  if (sandboxed()) return base::Err{"the passphrase cannot be kept on this device: the app runs sandboxed"};
  auto key_file = key_file_path();
  if (!key_file) return base::Err{"the passphrase cannot be kept on this device: no data directory"};
  // Marked before the job is queued, so that a job ending at once is not overwritten.
  g_store_outcome = StoreOutcome::Pending;
  if (!schedule_mirror(*key_file, passphrase)) {
    g_store_outcome = StoreOutcome::NotKept;
    return base::Err{"the passphrase cannot be kept on this device: the keyring worker is not running"};
  }
  return {};
}

StoreOutcome last_store_outcome() { return g_store_outcome.load(); }

bool store_declined() {
  if (sandboxed()) return false;
  auto key_file = key_file_path();
  if (!key_file) return false;
  // Without a state file the comparison is with an empty optional and gives false: nothing tried
  // is not a refusal.
  return read_state(state_file_path(*key_file)) == MirrorState::Unavailable;
}

std::optional<std::string> retrieve_key(const std::filesystem::path& db_path) {
  auto key_file = key_file_path();
  if (!key_file) return std::nullopt;
  // Read before the sandbox test, because in a sandbox it is the only source.
  std::optional<std::string> legacy = read_legacy_key_file(*key_file);
  if (sandboxed()) return legacy;

  const auto state_path = state_file_path(*key_file);
  // Read even when the key file has the answer, so that a "pending" left by an unfinished job is
  // settled in any case.
  const std::optional<MirrorState> state = read_state(state_path);
  if (legacy) return legacy;

  // The keyring is asked only if it is not known to be unavailable and the database needs a key,
  // so a plain or missing database causes no keyring access. No record at all still lets it be
  // asked.
  if (state != MirrorState::Unavailable && check_db_encrypted(db_path)) {
    auto found = os::read_with_timeout(account_for(*key_file), os::kReadLimit);
    if (found) return found;
    // No entry and no answer in time are recorded alike, so the next launch does not wait again. A
    // store that succeeds or a deletion clears this.
    write_mirror_state(state_path, word(MirrorState::Unavailable));
  }
  return std::nullopt;
}

void delete_key() {
  auto key_file = key_file_path();
  if (!key_file) return;
  std::error_code ec;
  // The key file goes at once, on the calling thread; only the keyring part waits for the worker.
  std::filesystem::remove(*key_file, ec);
  if (sandboxed()) return;
  (void)os::run_in_background([key_file = *key_file] { delete_job(key_file); });
}

namespace os {
namespace {

// The mutex guards the list of jobs; the condition variable tells the worker that it is no longer
// empty.
struct JobQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
};

void run_jobs(JobQueue* q) {
  // Linux allows 15 characters in a thread name; this one has 14.
  pthread_setname_np(pthread_self(), "keyring-mirror");
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(q->mu);
      // Testing the list inside the wait covers false wake-ups and a job queued while the worker
      // was busy.
      q->cv.wait(lock, [q] { return !q->jobs.empty(); });
      job = std::move(q->jobs.front());
      q->jobs.pop_front();
    }
    // Runs with the lock released, so a slow keyring does not hold up callers adding jobs. An
    // exception leaving the thread would end the process; caught here, it costs only this job.
    try {
      job();
    } catch (const std::exception& e) {
      logger()->warn("keyring job failed: {}", e.what());
    }
  }
}

// Set once for the process; null when the thread could not start. Never
// freed: the thread it feeds runs until the process ends.
JobQueue* queue() {
  // The initialiser runs once even with several callers at the same time, and a failed start is
  // remembered: later calls get null too, without another try.
  static JobQueue* q = []() -> JobQueue* {
    auto* created = new JobQueue;
    try {
      std::thread(run_jobs, created).detach();
    } catch (const std::system_error& e) {
      logger()->warn("keyring worker did not start: {}", e.what());
      delete created;
      return nullptr;
    }
    return created;
  }();
  return q;
}

}  // namespace

bool run_in_background(std::function<void()> job) {
  JobQueue* q = queue();
  if (!q) return false;
  {
    std::lock_guard lock(q->mu);
    q->jobs.push_back(std::move(job));
  }
  // One worker takes the jobs, so waking one thread is enough.
  q->cv.notify_one();
  return true;
}

std::optional<std::string> read_with_timeout(const std::string& account, std::chrono::milliseconds limit) {
  // Shared with the thread, which may outlive this call: after a timeout it still has a promise to
  // fill, and the late value is dropped unread. The account name is copied into it for the same
  // reason.
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = answer->get_future();
  try {
    std::thread([answer, account] {
      pthread_setname_np(pthread_self(), "keyring-read");
      try {
        std::optional<std::string> value;
        if (auto slot = slot_for(account); slot.ok()) {
          if (auto got = (*slot)->get(); got.ok()) value = std::move(*got);
        }
        // A missing slot or a failed read also answers, with no value, so the caller goes on at
        // once instead of waiting out the limit.
        answer->set_value(std::move(value));
      } catch (const std::exception&) {
        // No answer: the waiting side treats it like a store that is late.
      }
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (future.wait_for(limit) == std::future_status::ready) {
    try {
      return future.get();
    } catch (const std::exception&) {
      // The thread ended without answering.
    }
  }
  logger()->warn("the system keyring did not answer; asking for the passphrase instead");
  return std::nullopt;
}

}  // namespace os
}  // namespace crypto

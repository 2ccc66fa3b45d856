// The rows of the sync commands, the async frame their bodies run in, and
// the engine seams.
#include <fmt/format.h>

#include "app/state.hpp"
#include "app/sync/account.hpp"
#include "app/sync/enroll.hpp"
#include "app/sync/pairing.hpp"
#include "command/binder.hpp"
#include "command/record_answer.hpp"
#include "sync_config/config.hpp"
#include "engine/pass/passes.hpp"
#include "engine/snapshot/join.hpp"
#include "engine/worker/worker.hpp"
#include "sync/sync_wake.hpp"

namespace commands::sync_cmd {

// Binds command names to the functions that do the work, and keeps the engine calls those
// functions need behind replaceable std::function-like members. register_sync fetches the shared
// handles once and passes them, with the named arguments, to each row. A row's body returns a
// Status or a Result, which Blocking or SyncBody turns into JSON or an error. Engine calls go
// another way: callers take seams(), which starts out as the set built here, so an entry can be
// swapped without touching the command bodies.
EngineSeams default_seams() {
  EngineSeams s;
  // The tick's outcome is dropped on purpose by the cast: this seam returns nothing, so a caller
  // cannot learn from it whether the tick succeeded.
  s.tick = [](const db::DbRef& db, const sync::keys::UserKeys& user, const sync::keys::DeviceKeys& device,
              const op_log::EngineRef& engine) { (void)sync::worker::tick(db, user, device, *engine); };
  s.upload_pass = [](const db::DbRef& db, const sync::keys::UserKeys& user,
                     const sync::keys::DeviceKeys& device) -> base::Result<EngineSeams::UploadReport> {
    sync::config::SyncConfig cfg;
    {
      // The guard lives only in this inner block, so the lock is released before run_pass starts.
      // Widening the scope would hold the database lock through the whole upload.
      QV_ASSIGN(auto guard, db->lock());
      QV_ASSIGN(cfg, sync::config::load(guard.conn()));
    }
    auto ran = sync::upload::run_pass(*db, cfg, user, device);
    // Only the display text crosses the seam. No failure code is set beside it, so callers cannot
    // tell kinds of failure apart here as they can with relay_refusal.
    if (!ran.ok()) return base::Err{ran.error().display()};
    return EngineSeams::UploadReport{static_cast<int64_t>(ran.value().posted),
                                     static_cast<int64_t>(ran.value().uploaded),
                                     static_cast<int64_t>(ran.value().acked)};
  };
  s.replay_failed_merges = [](sql::Connection& conn) -> base::Result<int64_t> {
    // A failed replay returns from the lambda here; the count is then narrowed from unsigned to
    // the signed type the seam promises.
    QV_ASSIGN(uint64_t n, sync::pull::replay_failed_merges(conn));
    return static_cast<int64_t>(n);
  };
  s.finish_enrollment = [](const db::DbRef& db, std::string_view relay_url, const sync::keys::DeviceKeys& device,
                           std::string_view user_id, std::string_view device_id, int64_t enrolled_at_ms,
                           bool enable) -> base::Status {
    QV_TRY(sync::snapshot::finish_enrollment(*db, relay_url, device, user_id, device_id, enrolled_at_ms, enable));
    return {};
  };
  s.spawn = [](const db::DbRef& db, const op_log::EngineRef& engine) {
    return sync::worker::spawn_app_worker(db, engine);
  };
  return s;
}

EngineSeams& seams() {
  // Built on the first call, which the language makes thread-safe, and never deleted, so threads
  // still running at process exit do not meet a destroyed object. The reference is mutable and
  // shared: an entry assigned through it is seen by every later caller, and nothing here guards
  // such an assignment against concurrent calls.
  static EngineSeams* s = new EngineSeams(default_seams());
  return *s;
}

namespace {

using command::arg;
using command::command;
using command::Mode;
using command::shared_state;
using command::state;
using command::answer::json_of;

// The frame of an asynchronous body: a body that ends by an exception
// answers "blocking task panicked: {}" and leaves the pool working.
template <class F>
struct Blocking {
  using wraps = F;
  // Called from a const operator, so a lambda marked mutable would not compile here.
  F fn;
  template <class... A>
  command::Answer operator()(A&... params) const {
    // The try also spans json_of, so an exception while converting the answer is reported like one
    // from the body. A body that throws a std::runtime_error holding "x" answers "blocking task
    // panicked: x".
    try {
      auto r = fn(params...);
      using R = decltype(r);
      // Chosen at compile time, because a Status carries no value to convert. Success then answers
      // JSON null, as for pair_existing_confirm, while pair_new_join answers its DTO's JSON.
      if constexpr (std::is_same_v<R, base::Status>) {
        if (!r.ok()) return r.take_error();
        return base::ordered_json(nullptr);
      } else {
        if (!r.ok()) return r.take_error();
        return json_of(std::move(r).value());
      }
    } catch (const std::exception& e) {
      return base::Err{fmt::format("blocking task panicked: {}", e.what())};
    } catch (...) {
      // Something thrown that is not a std::exception has no what() to quote, so the text is
      // fixed.
      return base::Err{"blocking task panicked: unknown fault"};
    }
  }
};
template <class F>
auto blocking(F fn) {
  // Deduces F, so rows need not spell a lambda's type; a plain function passed by name arrives as
  // a function pointer.
  return Blocking<F>{fn};
}

// A synchronous body's answer as JSON.
template <class F>
struct SyncBody {
  using wraps = F;
  F fn;
  template <class... A>
  command::Answer operator()(A&... params) const {
    // There is no try here, unlike in Blocking: an exception from the body travels on to whoever
    // runs the row.
    auto r = fn(params...);
    using R = decltype(r);
    if constexpr (std::is_same_v<R, base::Status>) {
      if (!r.ok()) return r.take_error();
      return base::ordered_json(nullptr);
    } else {
      if (!r.ok()) return r.take_error();
      return json_of(std::move(r).value());
    }
  }
};
template <class F>
auto sync_body(F fn) {
  return SyncBody<F>{fn};
}

}  // namespace

void register_sync(command::CommandTable& t) {
  using sync::worker::WorkerSlot;
  // Two handles to the same database: db suits bodies that take a plain Db&, db_ref those that
  // take a DbRef, such as the ones handing it on to a worker. In each row, the handles and
  // arguments after the body must follow the order of the body's parameters.
  const auto db = state<db::Db>("db");
  const auto db_ref = shared_state<db::Db>("db");
  const auto engine = shared_state<op_log::OpLogEngine>("engine");
  const auto slot = state<WorkerSlot>("workerSlot");
  const auto sessions = state<PairingSecrets>("sessions");

  // Status and settings.
  t.add(command("sync_status", Mode::Sync, sync_body([](db::Db& d) { return sync_status_inner(d); }), db));
  // Turned on, sync starts at the worker's next wake, not its next tick:
  // until a pass runs, nothing tells the page the status changed.
  auto set_enabled = [](db::Db& d, WorkerSlot& s, bool enabled) -> base::Status {
    // The setting is stored first, so a failed write schedules no wake. The lock is taken only
    // after that call has returned, and turning sync off leaves before it.
    QV_TRY(sync_set_enabled(d, enabled));
    if (!enabled) return {};
    QV_ASSIGN(auto guard, d.lock());
    schedule_sync_wake(s, guard.conn());
    return {};
  };
  // Needs no worker slot, since turning off never schedules a wake.
  t.add(writing(command("sync_pause", Mode::Sync, sync_body([](db::Db& d) { return sync_set_enabled(d, false); }), db)));
  t.add(writing(command("sync_resume", Mode::Sync,
                        sync_body([set_enabled](db::Db& d, WorkerSlot& s) { return set_enabled(d, s, true); }), db, slot)));
  t.add(writing(command("sync_set_enabled", Mode::Sync,
                        sync_body([set_enabled](db::Db& d, WorkerSlot& s, bool on) { return set_enabled(d, s, on); }), db,
                        slot, arg<bool>("enabled"))));
  t.add(writing(command("sync_set_relay_url", Mode::Sync, sync_body(sync_set_relay_url), db, arg<std::string>("url"))));
  t.add(command("sync_reveal_phrase", Mode::Sync, sync_body(sync_reveal_phrase), db));
  t.add(command("sync_error_history", Mode::Sync, sync_body(sync_error_history), db,
                arg<std::optional<int64_t>>("limit")));

  // Resets. The worker is stopped and joined before the rows change.
  t.add(writing(command("sync_reset", Mode::Sync, sync_body([](db::Db& d, WorkerSlot& s) -> base::Status {
                  // If the worker cannot be stopped, the command fails here and the reset does not
                  // run.
                  QV_TRY(stop_worker(s));
                  return sync_reset_inner(d);
                }),
                db, slot)));
  t.add(writing(command("sync_switch_relay", Mode::Sync,
                sync_body([](db::Db& d, WorkerSlot& s, const std::string& url) -> base::Status {
                  // Checked before the worker is stopped, so a bad address is refused with the
                  // worker still running and the stored rows unchanged.
                  QV_TRY(sync::config::validate_relay_url(url));
                  QV_TRY(stop_worker(s));
                  return sync_switch_relay_inner(d, url);
                }),
                db, slot, arg<std::string>("newUrl"))));
  t.add(writing(command("sync_force_reupload", Mode::Sync, sync_body(sync_force_reupload), db)));

  // Enrolment. The rows store keys and ids: while the journal is not open
  // they are refused before they stop the worker or reach the relay, which
  // would otherwise enrol a device whose keys could not be kept.
  t.add(writing(command("sync_setup", Mode::Async, blocking(sync_setup), db_ref, engine, slot,
                        arg<std::string>("phrase"), arg<std::string>("relayUrl"))));
  t.add(writing(command("sync_enroll", Mode::Async, blocking(sync_enroll), db, arg<std::string>("enrollmentToken"),
                        arg<std::string>("deviceLabel"))));
  // Three commands share one body and one argument list and differ only in name and `which`. The
  // outer lambda may capture by reference because it is used only inside this function; the inner
  // one copies `which`, since the row outlives this call.
  auto phrase_row = [&](const char* name, PhraseCommand which) {
    t.add(writing(command(name, Mode::Async,
                  blocking([which](const db::DbRef& d, const op_log::EngineRef& e, WorkerSlot& s,
                                   const std::string& phrase, const std::string& url, const std::string& label) {
                    return enroll_with_phrase(d, e, s, phrase, url, label, which);
                  }),
                  db_ref, engine, slot, arg<std::string>("phrase"), arg<std::string>("relayUrl"),
                  arg<std::string>("deviceLabel"))));
  };
  phrase_row("sync_self_enroll", PhraseCommand::SelfEnroll);
  phrase_row("sync_init", PhraseCommand::Init);
  phrase_row("sync_recover", PhraseCommand::Recover);

  // Passes.
  t.add(command("sync_flush_now", Mode::Sync, [](const db::DbRef& d) { sync_flush_now(d); }, db_ref));
  t.add(command("sync_force_pull", Mode::Async, blocking(sync_force_pull), db_ref, engine));
  t.add(command("sync_replay_failed", Mode::Sync, sync_body(sync_replay_failed), db));

  // Account and devices.
  t.add(command("sync_quota", Mode::Async, blocking(sync_quota), db));
  t.add(command("sync_list_devices", Mode::Async, blocking(sync_list_devices), db));
  t.add(command("sync_revoke_device", Mode::Async, blocking(sync_revoke_device), db,
                arg<std::string>("targetDeviceId")));
  t.add(writing(command("sync_account_email_status", Mode::Async, blocking(sync_account_email_status), db)));
  t.add(command("sync_set_account_email", Mode::Async, blocking(sync_set_account_email), db,
                arg<std::string>("email"), arg<std::string>("password")));
  t.add(command("sync_delete_account", Mode::Async, blocking(sync_delete_account_body), db, slot));
  // Takes no database handle, only the address, so it can ask about a relay that is not the
  // configured one.
  t.add(command("sync_relay_health", Mode::Async, blocking(sync_relay_health), arg<std::string>("relayUrl")));

  // Pairing.
  t.add(command("pair_existing_start", Mode::Async, blocking(pair_existing_start), db, arg<uint32_t>("ttlSeconds")));
  // Runs between its neighbours: pair_existing_start returns the token needed here, and the
  // ephemeral_pub_b64 returned here goes back into pair_existing_confirm, which ties the
  // confirmation to the key whose code was shown.
  t.add(command("pair_existing_fetch_sas", Mode::Async, blocking(pair_existing_fetch_sas), db,
                arg<std::string>("pairToken"), arg<std::optional<uint32_t>>("attempts")));
  t.add(command("pair_existing_confirm", Mode::Async, blocking(pair_existing_confirm), db,
                arg<std::string>("pairToken"), arg<std::string>("ephemeralPubB64"),
                arg<std::string>("newDeviceLabel")));
  // Takes the in-memory sessions but no database, so joining stores nothing there.
  // pair_new_complete gets the same sessions and the payload again, plus the database, engine and
  // worker slot, and is the step marked as writing.
  t.add(command("pair_new_join", Mode::Async, blocking(pair_new_join), sessions, arg<std::string>("qrPayload")));
  t.add(writing(command("pair_new_complete", Mode::Async, blocking(pair_new_complete), db_ref, engine, sessions,
                        slot, arg<std::string>("qrPayload"), arg<std::string>("deviceLabel"),
                        arg<std::optional<uint32_t>>("pollAttempts"))));
}

}  // namespace commands::sync_cmd

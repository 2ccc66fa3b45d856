// Enrolment commands (phrase set-up, token enrolment, self-enrolment and
// the hosted account's creation and recovery) and the on-demand passes.
#pragma once

#include "app/sync/sync_commands.hpp"

namespace commands::sync_cmd {

enum class PhraseCommand { SelfEnroll, Init, Recover };

base::Status sync_setup(const db::DbRef& db, const op_log::EngineRef& engine, sync::worker::WorkerSlot& slot,
                        const std::string& phrase, const std::string& relay_url);
base::Result<SyncEnrollResultDto> sync_enroll(db::Db& db, const std::string& token, const std::string& label);
// sync_self_enroll, and bootstrap_hosted_account for sync_init / sync_recover.
base::Result<SyncEnrollResultDto> enroll_with_phrase(const db::DbRef& db, const op_log::EngineRef& engine,
                                                     sync::worker::WorkerSlot& slot, const std::string& phrase,
                                                     const std::string& relay_url, const std::string& label,
                                                     PhraseCommand which);

// Runs one upload pass now, logging what it did; answers its counts
// ("posted=1 uploaded=1 acked=1") or why it sent nothing.
base::Result<std::string> sync_flush_now_inner(db::Db& db);
// Starts sync_flush_now_inner on a background thread and returns at once;
// the run is detached work (command/detached.hpp) until it ends.
void sync_flush_now(const db::DbRef& db);
// Waits until no background flush runs (tests).
void wait_flush_idle();
base::Result<SyncStatusDto> sync_force_pull(const db::DbRef& db, const op_log::EngineRef& engine);
base::Result<int64_t> sync_replay_failed(db::Db& db);

}  // namespace commands::sync_cmd

// The op-log backfill: gives every trail, page, pin and shared setting that
// no operation describes yet one operation stating its current content, so
// other devices can learn of it. Runs in small batches under the database
// lock and keeps its progress in op_log_meta. Started at launch and by every
// start of the sync worker.
#pragma once

#include <cstdint>
#include <utility>

#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "store/db.hpp"

namespace op_log::backfill {

inline constexpr int64_t kBatchSize = 100;

// Starts a detached thread that runs batches of kBatchSize, 10 ms apart,
// until the backfill completes or a batch fails (logged). Returns at once.
void run_background(db::DbRef db, EngineRef engine);

// One batch: takes and releases the database lock. Answers the rows handled
// and whether the backfill is complete.
base::Result<std::pair<int64_t, bool>> run_batch(db::Db& db, OpLogEngine& engine, int64_t batch);

// One phase over at most `batch` uncovered rows; answers the rows read.
base::Result<int64_t> backfill_lineages(sql::Connection& conn, OpLogEngine& engine, int64_t batch);
base::Result<int64_t> backfill_pages(sql::Connection& conn, OpLogEngine& engine, int64_t batch);
base::Result<int64_t> backfill_pins(sql::Connection& conn, OpLogEngine& engine, int64_t batch);
// Every shared setting; answers how many were recorded.
base::Result<int64_t> backfill_settings(sql::Connection& conn, OpLogEngine& engine);

// The start-over time (ms); 0 when absent or unreadable.
base::Result<int64_t> backfill_since(sql::Connection& conn);

}  // namespace op_log::backfill

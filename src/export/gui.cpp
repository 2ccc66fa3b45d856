/*
 * Puts the steps of a save dialog around the backup and archive writers: refuse early, ask for a
 * target, turn the answer into a path, then lock the database and write. The refusal runs twice,
 * before the dialog and again on the locked connection, because the journal's state can change
 * while the dialog is open.
 */
#include "export/gui.hpp"

#include <time.h>

#include "base/clock.hpp"
#include "base/failure_code.hpp"
#include "base/text.hpp"
#include "export/archive.hpp"
#include "export/backup.hpp"
#include "export/refusal.hpp"

namespace export_ {
namespace {

std::string local_time(int64_t now_ms, const char* pattern) {
  tzset();  // the zone of now, not of the first call
  // Whole seconds: 1,999 ms reads as second 1.
  const time_t t = static_cast<time_t>(now_ms / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  char out[64];
  // strftime answers 0 when the result does not fit, so a pattern that needs more than the buffer
  // gives an empty string.
  const size_t n = strftime(out, sizeof out, pattern, &tm);
  return std::string(out, n);
}

}  // namespace

std::string default_backup_name(int64_t now_ms) {
  return "quorvel-backup-" + local_time(now_ms, "%Y%m%d-%H%M%S") + ".db";
}

std::string default_export_name(int64_t now_ms) { return "quorvel-export-" + local_time(now_ms, "%Y-%m-%d") + ".zip"; }

base::Result<std::string> backup_database_gui(db::Db& db, const SavePrompt& prompt,
                                              const std::optional<std::filesystem::path>& data_dir) {
  constexpr const char* kWhat = "back up";
  QV_TRY(refuse_without_journal(kWhat));
  SaveRequest request{"save database backup", default_backup_name(base::now_ms()), {}};
  QV_ASSIGN(std::optional<std::string> answer, prompt(request));
  // A dismissed dialog is an error with a code of its own, so a caller can tell it from a failed
  // backup.
  if (!answer) return base::Err{"backup cancelled", base::code::kCancelled};
  QV_ASSIGN(std::filesystem::path path, dialog_save_path(*answer));

  QV_ASSIGN(db::Db::Guard guard, db.lock());
  QV_TRY(refuse_without_journal(kWhat, &guard.conn()));
  QV_TRY(backup_replacing(guard.conn(), path, data_dir));
  return base::text::lossy_utf8(path.string());
}

base::Result<uint64_t> export_pages_gui(db::Db& db, const SavePrompt& prompt, const std::string& format,
                                        const std::optional<std::string>& from,
                                        const std::optional<std::string>& to,
                                        const std::optional<std::filesystem::path>& data_dir) {
  constexpr const char* kWhat = "export";
  QV_ASSIGN(ExportFormat chosen, ExportFormat::from_str(format));
  QV_TRY(refuse_without_journal(kWhat));
  SaveRequest request{"save export as", default_export_name(base::now_ms()), {SaveFilter{"zip archive", {"zip"}}}};
  QV_ASSIGN(std::optional<std::string> answer, prompt(request));
  if (!answer) return base::Err{"export cancelled", base::code::kCancelled};
  QV_ASSIGN(std::filesystem::path path, dialog_save_path(*answer));

  // Locked after the answer, so a waiting dialog blocks nobody. The guard lives until the return,
  // which keeps the second check and the write under one lock.
  QV_ASSIGN(db::Db::Guard guard, db.lock());
  QV_TRY(refuse_without_journal(kWhat, &guard.conn()));
  return export_pages(guard.conn(), path, chosen, from, to, TargetRules{data_dir, Existing::Replace});
}

}  // namespace export_

// The desktop's two save-dialog commands: the page archive and the database
// backup. Each asks for a target first, holding no lock, then locks `Db` for
// the whole write. The dialog comes from the caller as a SavePrompt, so this
// library never reaches the shell. Run on the dispatcher's pool threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/db.hpp"

namespace export_ {

struct SaveFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct SaveRequest {
  std::string title;
  std::string default_name;
  std::vector<SaveFilter> filters;
};

// Shows a save dialog and waits: the chosen path or URL as text, none when
// the user dismissed it, an error when no dialog can be shown.
using SavePrompt = std::function<base::Result<std::optional<std::string>>(const SaveRequest&)>;

// Default names in local time (TZ honoured).
std::string default_backup_name(int64_t now_ms);  // quorvel-backup-YYYYmmdd-HHMMSS.db
std::string default_export_name(int64_t now_ms);  // quorvel-export-YYYY-mm-dd.zip

// Answers the path written. "backup cancelled" when dismissed. A target that
// exists (the dialog confirmed replacing it) is replaced whole or kept; the
// journal's own files and anything inside `data_dir` are refused. While the
// journal is locked: "unlock the app first".
base::Result<std::string> backup_database_gui(db::Db& db, const SavePrompt& prompt,
                                              const std::optional<std::filesystem::path>& data_dir);

// Answers the number of pages written. The format is checked before any
// dialog; "export cancelled" when dismissed. Targets as for the backup.
// While the journal is locked: "unlock the app first".
base::Result<uint64_t> export_pages_gui(db::Db& db, const SavePrompt& prompt, const std::string& format,
                                        const std::optional<std::string>& from,
                                        const std::optional<std::string>& to,
                                        const std::optional<std::filesystem::path>& data_dir);

}  // namespace export_

// The database backup (a compacted copy written by the database engine) and
// the turning of a save dialog's answer into a path. Called by the desktop's
// backup and export commands and by the command-line companion; nothing here
// locks: the caller holds the connection for the call.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "export/target.hpp"
#include "store/sqlite.hpp"

namespace export_ {

// VACUUM INTO the target, its path bound as a value: the bare engine write,
// which every backup makes into its staging file. The engine attaches the
// target with the connection's own key, so the copy of an encrypted journal
// is encrypted with the same passphrase. The engine refuses a
// target that exists and is not empty; nothing is removed first. Failure:
// "backup failed: {e}".
base::Status backup_from(sql::Connection& conn, const std::filesystem::path& target);

// The backup written to a StagedFile for `target`, then renamed into place:
// 0600, never over the connection's own journal files or into
// `rules.data_dir`, and on failure the staging file is removed and an
// existing target stays as it was. Failure: "backup failed: {e}".
base::Status backup_staged(sql::Connection& conn, const std::filesystem::path& target, const TargetRules& rules);

// The unencrypted copy, whatever the connection's key: a bound ATTACH of the
// target with an empty key, then sqlcipher_export. The target must be empty
// or missing. Failure: "backup failed: {e}".
base::Status backup_plaintext_from(sql::Connection& conn, const std::filesystem::path& target);

// Which copy a backup writes.
enum class BackupCopy {
  Journal,    // as the journal is: encrypted with its own key, or plain
  Plaintext,  // unencrypted whatever the journal is; asked for by name
};

// backup_staged of the chosen copy.
base::Status backup_staged(sql::Connection& conn, const std::filesystem::path& target, const TargetRules& rules,
                           BackupCopy copy);

// The whole backup as bytes, for a caller that streams it: an unencrypted
// copy (of a plain journal, or asked for) is built in memory only and never
// touches a disk; the copy of an encrypted journal, which holds only
// ciphertext, passes through a file in a private (0700) folder under
// $TMPDIR (else /tmp) that is gone before this returns. `journal_encrypted` says
// whether the connection holds a key. Failure: "backup failed: {e}".
base::Result<std::vector<uint8_t>> backup_bytes(sql::Connection& conn, BackupCopy copy, bool journal_encrypted);

// backup_staged replacing a target the user chose to replace.
base::Status backup_replacing(sql::Connection& conn, const std::filesystem::path& target,
                              const std::optional<std::filesystem::path>& data_dir);

// A save dialog's answer as a path: a path is used unchanged; a URL with a
// path and no host (or "localhost") gives its percent-decoded path; any
// other URL fails with "the file picker returned {url}, which cannot be
// written to directly".
base::Result<std::filesystem::path> dialog_save_path(const std::string& answer);

}  // namespace export_

/*
 * Copies the open journal database to a file or into memory, and turns a save dialog's answer into
 * a path. A copy in the journal's own form is made with VACUUM INTO; an unencrypted one is made by
 * attaching a second database and exporting into it. The file backups let the engine write to a
 * staging path and commit it only after the copy succeeded. backup_bytes returns the copy instead,
 * using memory or a short-lived private folder depending on whether the result is encrypted.
 */
#include "export/backup.hpp"

#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "base/regular_file.hpp"

namespace export_ {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; none when the result would hold a NUL byte.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the sign; anything else, such as "%4" at the end or
    // "%zz", is kept as it stands. "%41" gives 4 * 16 + 1 = 65, the letter A. Decoded output is
    // not scanned again, so "%2541" ends as "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  // A NUL would end the path early in system calls, which would then name a different file.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// The scheme's length when the text starts with "scheme:", else 0.
size_t scheme_length(std::string_view s) {
  // The cast is needed because the character functions are undefined for negative values, which
  // bytes above 127 can be as plain char.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return i;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

base::Err failed(const std::string& e) { return base::Err{"backup failed: " + e}; }

// The schema name of the copy while it is attached: a fixed word, never input.
constexpr const char* kAttachCopy = "ATTACH DATABASE ?1 AS quorvel_backup KEY ?2";
constexpr const char* kExportCopy = "SELECT sqlcipher_export('quorvel_backup');";
constexpr const char* kDetachCopy = "DETACH DATABASE quorvel_backup;";

// Attaches `into` with an empty key (a plain database), copies every table
// into it, runs `then` on the attached copy and detaches it again, also
// after a failure. The key is a bound value, though an empty one.
base::Status export_unencrypted(sql::Connection& conn, const std::string& into,
                                const std::function<base::Status()>& then = {}) {
  // If the attach fails there is nothing to detach, so this is the one return that skips the
  // detach.
  if (auto st = conn.execute(kAttachCopy, into, std::string()); !st.ok()) return st.take_error();
  base::Status copied = conn.exec(kExportCopy);
  if (copied.ok() && then) copied = then();
  // Runs whether or not the copy worked: while the schema name stays attached, the next export on
  // this connection could not attach under it. The copy's own error is reported first, and a
  // detach error only when the copy succeeded.
  base::Status detached = conn.exec(kDetachCopy);
  if (!copied.ok()) return copied;
  return detached;
}

// A private folder for the ciphertext copy on its way to the caller; the
// folder and whatever is in it go when this does.
class PrivateFolder {
 public:
  static base::Result<PrivateFolder> create() {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR counts only when it is an absolute path, so the folder never depends on the working
    // directory. mkdtemp fills in the six X characters in place, which is why the pattern is a
    // writable string.
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/quorvel-backup-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return base::Err{std::string(std::strerror(errno))};
    PrivateFolder folder;
    folder.path_ = pattern;
    return folder;
  }
  // Clearing the source leaves one owner. Without it, the destructor of the moved-from object
  // could remove a folder that is still in use.
  PrivateFolder(PrivateFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code form does not report failures by throwing, which a destructor must not do; a
    // failed removal is ignored.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  PrivateFolder() = default;
  std::filesystem::path path_;
};

}  // namespace

base::Status backup_from(sql::Connection& conn, const std::filesystem::path& target) {
  auto done = conn.execute("VACUUM INTO ?", target.string());
  if (!done.ok()) return base::Err{"backup failed: " + done.error()};
  return {};
}

base::Status backup_staged(sql::Connection& conn, const std::filesystem::path& target, const TargetRules& rules) {
  auto staged = StagedFile::create(target, conn.main_path(), rules);
  if (!staged.ok()) return base::Err{"backup failed: " + staged.error()};
  // The staging file is empty: the engine writes into it as into a new one.
  QV_TRY(backup_from(conn, staged->staging_path()));
  if (auto st = staged->commit(); !st.ok()) return base::Err{"backup failed: " + st.error()};
  return {};
}

base::Status backup_plaintext_from(sql::Connection& conn, const std::filesystem::path& target) {
  if (auto st = export_unencrypted(conn, target.string()); !st.ok()) return failed(st.error());
  return {};
}

base::Status backup_staged(sql::Connection& conn, const std::filesystem::path& target, const TargetRules& rules,
                           BackupCopy copy) {
  if (copy == BackupCopy::Journal) return backup_staged(conn, target, rules);
  auto staged = StagedFile::create(target, conn.main_path(), rules);
  if (!staged.ok()) return failed(staged.error());
  // Its error already starts with "backup failed: ", so it is passed on unchanged, while the
  // staging errors around it get the prefix here.
  QV_TRY(backup_plaintext_from(conn, staged->staging_path()));
  if (auto st = staged->commit(); !st.ok()) return failed(st.error());
  return {};
}

base::Result<std::vector<uint8_t>> backup_bytes(sql::Connection& conn, BackupCopy copy, bool journal_encrypted) {
  // Only a Journal copy of an encrypted connection goes on to the folder below. The flag is not
  // checked against the connection, so it must be right: false sends a Journal copy down the
  // unencrypted path.
  if (copy == BackupCopy::Plaintext || !journal_encrypted) {
    std::vector<uint8_t> bytes;
    // An in-memory copy is gone once detached: its image is taken before.
    auto st = export_unencrypted(conn, ":memory:", [&]() -> base::Status {
      sqlite3_int64 size = 0;
      // With flags 0 SQLite returns a separate allocation that the caller must release with
      // sqlite3_free. It holds the unencrypted pages, so it is overwritten once its bytes are
      // copied out and before it is freed.
      unsigned char* image = sqlite3_serialize(conn.raw(), "quorvel_backup", &size, 0);
      if (image == nullptr) return base::Err{"failed to serialize the copy"};
      bytes.assign(image, image + size);
      ::explicit_bzero(image, static_cast<size_t>(size));
      sqlite3_free(image);
      return {};
    });
    if (!st.ok()) return failed(st.error());
    return bytes;
  }
  auto folder = PrivateFolder::create();
  if (!folder.ok()) return failed("failed to make a temporary folder: " + folder.error());
  const std::filesystem::path copy_path = folder->path() / "backup.db";
  QV_TRY(backup_from(conn, copy_path));
  // The file has to be read while `folder` is alive, since its destructor deletes the copy when
  // this function returns.
  base::RegularFileRead read = base::read_regular_file(copy_path.string(), UINT64_MAX);
  if (!read.ok()) return failed("failed to read the copy: " + std::string(std::strerror(read.error)));
  return std::move(read.bytes);
}

base::Status backup_replacing(sql::Connection& conn, const std::filesystem::path& target,
                              const std::optional<std::filesystem::path>& data_dir) {
  return backup_staged(conn, target, TargetRules{data_dir, Existing::Replace});
}

base::Result<std::filesystem::path> dialog_save_path(const std::string& answer) {
  // An answer starting with "/" is never parsed as a URL, so a colon or percent sign in it stays
  // literal. An empty answer comes back as an empty path, not as an error.
  const size_t scheme = answer.empty() || answer[0] == '/' ? 0 : scheme_length(answer);
  if (scheme == 0) return std::filesystem::path(answer);
  const base::Err refused{"the file picker returned " + answer + ", which cannot be written to directly"};
  std::string_view rest = std::string_view(answer).substr(scheme + 1);
  if (rest.substr(0, 2) != "//") return refused;
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return refused;
  std::string host(rest.substr(0, slash));
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!host.empty() && host != "localhost") return refused;
  std::string_view path = rest.substr(slash);
  // The query and fragment are cut before decoding, so an encoded "%23" or "%3F" survives as "#"
  // or "?" in the file name.
  path = path.substr(0, path.find_first_of("?#"));
  auto decoded = percent_decode(path);
  if (!decoded) return refused;
  return std::filesystem::path(*decoded);
}

}  // namespace export_

#include "export/backup.hpp"

#include <cctype>
#include <optional>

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
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// The scheme's length when the text starts with "scheme:", else 0.
size_t scheme_length(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return i;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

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

base::Status backup_replacing(sql::Connection& conn, const std::filesystem::path& target,
                              const std::optional<std::filesystem::path>& data_dir) {
  return backup_staged(conn, target, TargetRules{data_dir, Existing::Replace});
}

base::Result<std::filesystem::path> dialog_save_path(const std::string& answer) {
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
  path = path.substr(0, path.find_first_of("?#"));
  auto decoded = percent_decode(path);
  if (!decoded) return refused;
  return std::filesystem::path(*decoded);
}

}  // namespace export_

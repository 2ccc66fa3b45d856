// The export tests' fixture: a migrated journal file in a temp folder with
// row writers for pages, lines, trails and pins, a runner for the real
// programs (zipinfo, unzip, cmark, Python) the archives are checked with, and
// the file-creation mask and file modes the privacy checks need.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "store/open.hpp"
#include "testing/support.hpp"

namespace export_testing {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs a shell command line, answering its exit status and standard output.
inline RunResult run(const std::string& command) {
  RunResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A shell word holding `s` exactly.
inline std::string sh(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// The process's file-creation mask, set for one scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of the entry itself (a link is not followed); 0 when missing.
inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every entry under the folder, for "nothing was created or removed".
inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Debian's Python, which has zipfile and sqlite3 whatever PATH holds.
inline const char* kPython = "/usr/bin/python3";

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::init_db(dir.path() / "data", std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error();
    db = *opened;
  }

  void exec(const std::string& sql) {
    auto guard = db->lock();
    ASSERT_TRUE(guard.ok());
    auto st = guard->conn().exec(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error();
  }

  template <class... A>
  void execute(const std::string& sql, const A&... args) {
    auto guard = db->lock();
    ASSERT_TRUE(guard.ok());
    auto st = guard->conn().execute(sql, args...);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error();
  }

  void page(const std::string& id, const std::string& date, int64_t number,
            std::optional<std::string> wmn = std::nullopt, std::optional<std::string> shifted = std::nullopt) {
    execute("INSERT INTO pages (id, date, page_number, what_matters_now, what_shifted, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, '2024-03-01T09:00:00.000000+00:00', '2024-03-01T10:00:00.000000+00:00')",
            id, date, number, wmn, shifted);
  }

  void line(const std::string& page_id, int64_t position, const std::string& text, const std::string& state) {
    execute("INSERT INTO lines (id, page_id, position, text, state, created_at) VALUES (?, ?, ?, ?, ?, 't')",
            page_id + "-l" + std::to_string(position), page_id, position, text, state);
  }

  testing_support::TempDir dir;
  db::DbRef db;
};

}  // namespace export_testing

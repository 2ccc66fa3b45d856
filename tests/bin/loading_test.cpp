// What the loader maps for each program (its trace under LD_DEBUG=libs): the
// libraries only some commands use — libcurl for the relay, libsecret with
// GLib for the credential store, libzip for archives, ICU for text, the
// brotli decoder for the page's assets, zlib for snapshots — stay out of a
// start and of the commands that never need them, and come in for the one
// that does.
#include <gtest/gtest.h>

#include <set>

#include "bin/journal.hpp"
#include "bin/programs.hpp"
#include "testing/support.hpp"

namespace bin_test {
namespace {

const std::vector<std::string> kLazy = {"libcurl", "libsecret", "libglib", "libgio", "libzip"};
// Apart: libzip brings zlib along. "libz.so", as "libz" would match libzip.
const std::vector<std::string> kCompression = {"libbrotli", "libz.so"};

// The libraries of `names` the trace shows the loader looking for.
std::set<std::string> sought(const std::string& trace, const std::vector<std::string>& names) {
  std::set<std::string> found;
  for (const std::string& n : names)
    if (trace.find("find library=" + n) != std::string::npos) found.insert(n);
  return found;
}

// The end of a long trace, where a failing run says why.
std::string tail_of(const std::string& trace) { return trace.substr(trace.size() > 2000 ? trace.size() - 2000 : 0); }

class Loading : public ::testing::Test {
 protected:
  Outcome traced(std::vector<std::string> argv) {
    Invocation inv;
    inv.argv = std::move(argv);
    inv.cwd = tmp.path();
    inv.home = tmp.path().string();
    inv.env = {"LD_DEBUG=libs"};
    return run(tmp.path(), inv);
  }
  testing_support::TempDir tmp;
  fs::path db = tmp.path() / "vurorov.db";
};

TEST_F(Loading, CommandsThatNeedNoRelayKeyringOrZipLoadNone) {
  {
    auto conn = new_journal(db);
    add_page(conn, "a", "2024-01-31");
  }
  const fs::path data = tmp.path() / "data";
  struct Case {
    std::vector<std::string> argv;
    int status;
  };
  const std::vector<Case> cases = {
      {{QUORVEL_CALL_BIN, "--data-dir", data.string(), "get_setting", R"({"key":"theme"})"}, 0},
      {{QUORVEL_CALL_BIN}, 2},
      {{QUORVEL_CLI_BIN, "--db", db.string(), "status"}, 0},
      {{QUORVEL_CLI_BIN, "--db", db.string(), "search", "nothing"}, 0},
      {{LOGWARDEN_BIN, db.string()}, 1},  // warns of the page no operation accounts for
  };
  for (const Case& c : cases) {
    const Outcome got = traced(c.argv);
    const std::string what = c.argv[0] + (c.argv.size() > 1 ? " " + c.argv.back() : "");
    EXPECT_EQ(got.status, c.status) << what << "\n" << tail_of(got.err);
    EXPECT_NE(got.err.find("find library=libc.so.6"), std::string::npos) << what << ": no loader trace";
    EXPECT_EQ(sought(got.err, kLazy), std::set<std::string>{}) << what;
    EXPECT_EQ(sought(got.err, kCompression), std::set<std::string>{}) << what;
  }
}

// A start that answers its usage or version maps no C++ library, no
// unwinder, no libsodium and no compression library: the C++ runtime with
// its unwinder and libsodium are linked in, spdlog and fmt compiled in, brotli and zlib wait for an asset or
// a snapshot, and ICU for the first text that needs its tables, as a search's
// words do.
TEST_F(Loading, AStartMapsNoCxxLibraryAndASearchOpensIcu) {
  std::vector<std::string> not_at_start = {"libstdc++", "libgcc_s", "libicu", "libspdlog", "libfmt", "libsodium"};
  not_at_start.insert(not_at_start.end(), kCompression.begin(), kCompression.end());
  const std::vector<std::vector<std::string>> starts = {
      {QUORVEL_CALL_BIN}, {QUORVEL_CLI_BIN, "--help"}, {LOGWARDEN_BIN, "--version"}};
  for (const auto& argv : starts) {
    const Outcome got = traced(argv);
    EXPECT_EQ(got.status, argv.size() == 1 ? 2 : 0) << argv[0] << "\n" << tail_of(got.err);
    EXPECT_NE(got.err.find("find library=libc.so.6"), std::string::npos) << argv[0] << ": no loader trace";
    EXPECT_EQ(sought(got.err, not_at_start), std::set<std::string>{}) << argv[0];
  }
  // The page search splits its query into words by their Unicode properties.
  const Outcome search =
      traced({QUORVEL_CALL_BIN, "--data-dir", (tmp.path() / "data").string(), "search_pages", R"({"query":"Zebra"})"});
  EXPECT_EQ(search.status, 0) << tail_of(search.err);
  EXPECT_EQ(search.out, "[]\n");
  EXPECT_EQ(sought(search.err, {"libicuuc", "libspdlog", "libfmt"}), std::set<std::string>{"libicuuc"});
}

TEST_F(Loading, TheExportOpensLibzipWhenItWrites) {
  {
    auto conn = new_journal(db);
    add_page(conn, "a", "2024-01-31");
  }
  const Outcome got = traced({QUORVEL_CLI_BIN, "--db", db.string(), "export", "--output", "out.zip"});
  ASSERT_EQ(got.status, 0) << tail_of(got.err);
  EXPECT_EQ(got.out, "exported 1 pages to out.zip\n");
  EXPECT_EQ(sought(got.err, kLazy), std::set<std::string>{"libzip"});
  EXPECT_EQ(slurp(tmp.path() / "out.zip").substr(0, 4), "PK\x03\x04");
}

}  // namespace
}  // namespace bin_test

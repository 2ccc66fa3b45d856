// Opens a journal the way the programs do and tells power_cut.py what it
// holds, as one JSON line:
//
//   power_cut_probe DB [SQL...]     passphrases to try on stdin, one a line
//
//   {"opened":"plain"|"key"|null, "key":N, "error":TEXT, "integrity":TEXT,
//    "rows":[[[col,...],...], ...]}
//
// "key" is the index of the passphrase that opened it; each SQL's rows
// follow in order, every value as its text (null for NULL).
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "store/encryption.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: power_cut_probe DB [SQL...]\n");
    return 2;
  }
  crypto::keep_ciphers_through_exit();
  const std::filesystem::path db = argv[1];
  std::vector<std::string> keys;
  for (std::string line; std::getline(std::cin, line);) keys.push_back(line);

  base::json out = base::json::object();
  out["opened"] = nullptr;
  std::optional<sql::Connection> conn;
  std::string error = "no such file";
  if (std::filesystem::exists(db)) {
    for (size_t i = 0; i < keys.size() && !conn; ++i) {
      auto c = crypto::open_encrypted(db, keys[i]);
      if (c.ok()) {
        conn = std::move(c).value();
        out["opened"] = "key";
        out["key"] = i;
      } else {
        error = c.error();
      }
    }
    if (!conn) {
      auto c = crypto::open_unencrypted(db);
      if (c.ok()) {
        conn = std::move(c).value();
        out["opened"] = "plain";
      } else {
        error = c.error();
      }
    }
  }
  if (!conn) {
    out["error"] = error;
    std::printf("%s\n", out.dump().c_str());
    return 0;
  }
  auto verdict = conn->query_row("PRAGMA integrity_check;", [](const sql::Row& r) { return r.text(0); });
  out["integrity"] = verdict.ok() ? *verdict : "error: " + verdict.error();
  base::json rows = base::json::array();
  for (int a = 2; a < argc; ++a) {
    base::json these = base::json::array();
    auto st = conn->prepare(argv[a]);
    if (!st.ok()) {
      out["error"] = st.error();
      break;
    }
    for (;;) {
      auto more = st->step();
      if (!more.ok()) {
        out["error"] = more.error();
        break;
      }
      if (!*more) break;
      const sql::Row row = st->row();
      base::json values = base::json::array();
      for (int i = 0; i < row.column_count(); ++i) {
        auto v = row.as_text(i);
        values.push_back(v ? base::json(*v) : base::json(nullptr));
      }
      these.push_back(std::move(values));
    }
    rows.push_back(std::move(these));
  }
  out["rows"] = std::move(rows);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

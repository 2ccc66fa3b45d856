// Shared fixtures of the encryption, key-store and lock tests: an in-memory
// credential store that can fail, stall or read back something else; a data
// directory under a throwaway XDG_DATA_HOME; a seeded journal and a dump of
// every row of every table.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/credential_store.hpp"
#include "store/keystore.hpp"
#include "store/sqlite.hpp"
#include "testing/support.hpp"

namespace crypto_test {

// The credential store, in memory. Its state is shared with every slot it
// hands out, so a late "keyring-read" thread never outlives it.
struct FakeStore {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::string> entries;
    std::optional<std::string> slot_error, get_error, set_error, remove_error, read_back_error;
    bool drop_writes = false;                  // set succeeds, nothing is kept
    std::optional<std::string> read_back_as;   // a get after a set answers this
    bool stall = false;                        // get waits until released
    bool released = false;
    bool wrote = false;
    int gets = 0, sets = 0, removes = 0;
  };

  class Slot : public key_mirror::SecretSlot {
   public:
    Slot(std::shared_ptr<State> s, std::string account) : s_(std::move(s)), account_(std::move(account)) {}
    base::Result<std::optional<std::string>> get() override {
      std::unique_lock lock(s_->mu);
      ++s_->gets;
      if (s_->stall) s_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return s_->released; });
      if (s_->wrote && s_->read_back_error) return base::Err{*s_->read_back_error};
      if (s_->get_error) return base::Err{*s_->get_error};
      if (s_->wrote && s_->read_back_as) return std::optional<std::string>{*s_->read_back_as};
      auto it = s_->entries.find(account_);
      if (it == s_->entries.end()) return std::optional<std::string>{};
      return std::optional<std::string>{it->second};
    }
    base::Status set(const std::string& value) override {
      std::lock_guard lock(s_->mu);
      ++s_->sets;
      if (s_->set_error) return base::Err{*s_->set_error};
      s_->wrote = true;
      if (!s_->drop_writes) s_->entries[account_] = value;
      return {};
    }
    base::Status remove() override {
      std::lock_guard lock(s_->mu);
      ++s_->removes;
      if (s_->remove_error) return base::Err{*s_->remove_error};
      s_->entries.erase(account_);
      return {};
    }

   private:
    std::shared_ptr<State> s_;
    std::string account_;
  };

  std::shared_ptr<State> state = std::make_shared<State>();

  crypto::os::SlotFactory factory() {
    auto s = state;
    return [s](const std::string& account) -> base::Result<std::unique_ptr<key_mirror::SecretSlot>> {
      {
        std::lock_guard lock(s->mu);
        if (s->slot_error) return base::Err{*s->slot_error};
      }
      return std::unique_ptr<key_mirror::SecretSlot>(new Slot(s, account));
    };
  }

  std::optional<std::string> entry(const std::string& account) {
    std::lock_guard lock(state->mu);
    auto it = state->entries.find(account);
    if (it == state->entries.end()) return std::nullopt;
    return it->second;
  }
  int gets() {
    std::lock_guard lock(state->mu);
    return state->gets;
  }
  void release() {
    {
      std::lock_guard lock(state->mu);
      state->released = true;
    }
    state->cv.notify_all();
  }
};

// Waits until every job queued on "keyring-mirror" so far has run.
inline void drain_mirror() {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  ASSERT_TRUE(crypto::os::run_in_background([done] { done->set_value(); }));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

inline void set_env(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

inline std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A data directory under a throwaway XDG_DATA_HOME, with the fake store in
// place of the system one. Captures the log, and checks at the end that none
// of the `secrets` named by the test was ever logged.
class KeyringEnv {
 public:
  KeyringEnv() {
    set_env("XDG_DATA_HOME", home_.path().string());
    set_env("FLATPAK_ID", std::nullopt);
    crypto::os::set_slot_factory(store.factory());
    std::filesystem::create_directories(data_dir());
  }
  ~KeyringEnv() {
    store.release();
    drain_mirror();
    crypto::os::set_slot_factory({});
    for (const auto& line : log.lines())
      for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << "logged a passphrase: " << line;
  }

  std::filesystem::path data_dir() const { return home_.path() / "app.quorvel.Quorvel"; }
  std::filesystem::path db_path() const { return data_dir() / "vurorov.db"; }
  std::filesystem::path key_file() const { return data_dir() / ".dbkey"; }
  std::filesystem::path state_file() const { return data_dir() / ".dbkey.keyring"; }
  std::string account() const { return "db-key:" + key_file().string(); }

  FakeStore store;
  testing_support::LogCapture log;
  std::vector<std::string> secrets;

 private:
  testing_support::TempDir home_;
};

// Rows in many tables, FTS rows and an AUTOINCREMENT sequence.
inline void seed_journal(sql::Connection& c) {
  const char* statements[] = {
      "INSERT INTO lineages (id, name, created_at) VALUES ('l1', 'Trail', '2024-01-01')",
      "INSERT INTO pages (id, date, page_number, created_at, updated_at, content_json, lineage_id) VALUES "
      "('p1', '2024-01-01', 1, 't', 't', '{\"type\":\"doc\"}', 'l1'), ('p2', '2024-01-02', 1, 't', 't', NULL, NULL)",
      "INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('x1', 'p1', 0, 'first line', 't')",
      "INSERT INTO pages_fts (page_id, content, what_matters_now, what_shifted, voice_memo_transcript) VALUES "
      "('p1', 'quick brown fox', 'focus', '', ''), ('p2', 'lazy dog', '', '', '')",
      "INSERT INTO settings (key, value) VALUES ('theme', 'dark')",
      "INSERT INTO sync_error_history (error_at_ms, error_kind, error_message) VALUES (1, 'net', 'down'), "
      "(2, 'net', 'again')",
      "INSERT INTO op_log (op_id, op_kind, payload_blob, hlc_ts, applied_at, created_at) VALUES "
      "('o1', 'page_blob', X'7B7D', 5, 1, 1)",
      "INSERT INTO hlc_state (id, physical_ms, logical) VALUES (1, 1700000000000, 3)",
  };
  for (const char* s : statements) {
    auto st = c.exec(s);
    ASSERT_TRUE(st.ok()) << st.error() << " in " << s;
  }
}

// Every row of every table (FTS shadow tables and sqlite_sequence included),
// each table's rows sorted.
inline std::map<std::string, std::vector<std::string>> dump_rows(sql::Connection& c) {
  std::map<std::string, std::vector<std::string>> out;
  auto names = c.query_all<std::string>("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                                        [](const sql::Row& r) { return r.text(0); });
  EXPECT_TRUE(names.ok()) << names.error();
  if (!names.ok()) return out;
  for (const auto& name : *names) {
    auto& rows = out[name];
    auto st = c.prepare("SELECT * FROM \"" + name + "\"");
    if (!st.ok()) {
      rows.push_back("unreadable: " + st.error());  // virtual tables read through their shadows too
      continue;
    }
    while (true) {
      auto more = st->step();
      if (!more.ok() || !*more) break;
      sql::Row r = st->row();
      std::string line;
      for (int i = 0; i < r.column_count(); ++i) {
        line += sql::type_name(r.type(i));
        line += ':';
        line += r.as_text(i).value_or("");
        line += '|';
      }
      rows.push_back(std::move(line));
    }
    std::sort(rows.begin(), rows.end());
  }
  return out;
}

}  // namespace crypto_test

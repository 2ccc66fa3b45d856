// Helper program of the Secret Service integration test: "store" sets up
// encryption on a new journal in $XDG_DATA_HOME and waits for the passphrase
// ($QUORVEL_PROBE_PASS) to reach the keyring; "retrieve" prints what a fresh
// process finds for that journal.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "store/keystore.hpp"
#include "lock/lock.hpp"
#include "store/open.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  auto key_file = crypto::key_file_path();
  if (!key_file) return 3;
  const auto data_dir = key_file->parent_path();

  if (mode == "store") {
    const char* pass = std::getenv("QUORVEL_PROBE_PASS");
    if (!pass) return 4;
    auto db = db::init_db(data_dir, std::nullopt);
    if (!db.ok()) {
      std::fprintf(stderr, "%s\n", db.error().c_str());
      return 5;
    }
    op_log::OpLogEngine engine{op_log::HlcGenerator()};
    auto st = commands::setup_encryption(*db, engine, pass);
    if (!st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      return 6;
    }
    std::promise<void> done;
    if (!crypto::os::run_in_background([&] { done.set_value(); })) return 7;
    done.get_future().wait();
    return 0;
  }
  if (mode == "retrieve") {
    auto found = crypto::retrieve_key(data_dir / db::kDbFileName);
    std::printf("%s", found ? found->c_str() : "(none)");
    return 0;
  }
  return 2;
}

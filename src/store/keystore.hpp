// The remembered database passphrase: one credential-store entry per
// database, a state file ".dbkey.keyring" saying whether that entry is known
// to be in step, and the ".dbkey" key file that earlier versions wrote.
// Callers: the start-up step (retrieve_key), the database open (delete_key),
// the lock commands and the account lock (store_key, delete_key).
//
// Writes and deletes of the entry run in order on the one "keyring-mirror"
// thread; a lookup never waits on the store for more than 3 seconds. With
// FLATPAK_ID in the environment the store is never used.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace crypto {

inline constexpr const char* kKeyFileName = ".dbkey";
inline constexpr const char* kKeyringStateFileName = ".dbkey.keyring";

// The key-file path (data directory joined with ".dbkey"), or none when no
// data directory can be named (no usable HOME nor XDG_DATA_HOME).
std::optional<std::filesystem::path> key_file_path();

// Hands the passphrase to the credential store. Answers an error only when it
// cannot be handed over (sandbox, no data directory, no worker thread); how
// the store job ends is logged and recorded in the state file.
base::Status store_key(const std::string& passphrase);

// How the last hand-over of this process ended: none asked yet, a job still
// under way, the store kept the passphrase, or it did not (refused, failed,
// or no store could be reached). Held in memory only; the state file is not
// read. Thread-safe.
enum class StoreOutcome { None, Pending, Kept, NotKept };
StoreOutcome last_store_outcome();

// Whether the state file records that the credential store did not keep the
// passphrase (refused, failed, or a job cut short): asking it again would
// only repeat the desktop's prompt, so only a new set-up of the passphrase
// asks again. Reads only the state file.
bool store_declined();

// The passphrase remembered for the database file at db_path, or none. May
// block the calling thread for up to 3 seconds on the credential store.
std::optional<std::string> retrieve_key(const std::filesystem::path& db_path);

// Forgets the remembered passphrase; always succeeds.
void delete_key();

namespace os {

inline constexpr std::chrono::milliseconds kReadLimit{3000};

// Queues a job for the "keyring-mirror" thread (started on first use); jobs
// run one at a time in submission order. False when the job was not taken.
bool run_in_background(std::function<void()> job);

// Reads the entry of `account` on a new "keyring-read" thread, waiting at
// most `limit`; none when the entry is missing, fails or is late.
std::optional<std::string> read_with_timeout(const std::string& account, std::chrono::milliseconds limit);

}  // namespace os
}  // namespace crypto

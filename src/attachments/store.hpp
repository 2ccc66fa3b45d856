// The blob store: attachment bytes as plain files under <root>/blobs/<2>/<hash>,
// named by the SHA-256 of their content. Synchronous, any thread, no
// database lock; every hash is checked before it becomes part of a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace attachments::store {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Exactly 64 lower-case hex characters.
bool is_blob_hash(std::string_view hash);

// The blob hash of `bytes`.
std::string hash_hex(std::span<const uint8_t> bytes);

// The blob's final path; refuses a malformed hash before touching the file
// system, then creates blobs/ and the shard folder when missing.
base::Result<fs::path> path_for(const fs::path& root, std::string_view hash);

// Writes through a fsynced ".part" file renamed into place, then fsyncs the
// shard folder; the final name holds nothing or all the bytes.
base::Result<fs::path> write_blob(const fs::path& root, std::string_view expected_hash,
                                  std::span<const uint8_t> bytes);

// Hashes `bytes` and writes them as write_blob does under that hash, which
// it answers: one pass over the bytes less than hashing, then writing.
base::Result<std::string> store_blob(const fs::path& root, std::span<const uint8_t> bytes);

// None when no file is there.
base::Result<std::optional<Bytes>> read_blob(const fs::path& root, std::string_view hash);

// True when something exists at the blob's path; false on any error,
// malformed hashes included (no folder is made for them).
bool has_local(const fs::path& root, std::string_view hash);

// A missing file counts as done.
base::Status delete_blob(const fs::path& root, std::string_view hash);

// Hashes of every blob file; `.part` files and other names are skipped.
base::Result<std::vector<std::string>> list_all(const fs::path& root);

// Removes the ".part" files no writer holds any more (a process that died
// while writing leaves a whole plaintext copy behind); a part this process
// or another one is still writing stays. Answers how many went.
base::Result<uint64_t> remove_stale_parts(const fs::path& root);

}  // namespace attachments::store

// The remembered database passphrase. The database open calls delete_key
// when the remembered passphrase belongs to a file that has become plain.
#pragma once

#include <filesystem>
#include <optional>

namespace crypto {

// The key-file path (data directory joined with ".dbkey"), or none when no
// data directory can be named.
std::optional<std::filesystem::path> key_file_path();

// Forgets the remembered passphrase; always succeeds.
void delete_key();

}  // namespace crypto

#include "store/keystore.hpp"

#include <cstdlib>
#include <system_error>

namespace crypto {

std::optional<std::filesystem::path> key_file_path() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home || !std::filesystem::path(home).is_absolute()) return std::nullopt;
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / "app.quorvel.Quorvel" / ".dbkey";
}

void delete_key() {
  auto path = key_file_path();
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  std::filesystem::remove(path->string() + ".keyring", ec);
}

}  // namespace crypto

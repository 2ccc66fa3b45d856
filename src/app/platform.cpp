/*
 * Answers where the application's data directory is, either worked out from the environment on
 * each call or fixed at construction; callers hold a Platform pointer and need not know which.
 * Nothing here creates the directory or checks that it exists.
 */
#include "app/platform.hpp"

#include <cstdlib>

namespace app {
namespace {

constexpr const char* kAppIdentifier = "app.quorvel.Quorvel";

// An unset variable, an empty one and a relative path all come back as an empty path, so a caller
// needs only one test before moving on.
std::filesystem::path absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return {};
  std::filesystem::path p(v);
  return p.is_absolute() ? p : std::filesystem::path();
}

class XdgPlatform final : public Platform {
 public:
  base::Result<std::filesystem::path> app_data_dir() const override {
    if (auto xdg = absolute_env("XDG_DATA_HOME"); !xdg.empty()) return xdg / kAppIdentifier;
    if (auto home = absolute_env("HOME"); !home.empty()) return home / ".local" / "share" / kAppIdentifier;
    return base::Err{"unknown path: neither XDG_DATA_HOME nor HOME names an absolute directory"};
  }
};

class FixedPlatform final : public Platform {
 public:
  explicit FixedPlatform(std::filesystem::path dir) : dir_(std::move(dir)) {}
  base::Result<std::filesystem::path> app_data_dir() const override { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace

std::unique_ptr<Platform> xdg_platform() { return std::make_unique<XdgPlatform>(); }

std::unique_ptr<Platform> fixed_platform(std::filesystem::path data_dir) {
  return std::make_unique<FixedPlatform>(std::move(data_dir));
}

}  // namespace app

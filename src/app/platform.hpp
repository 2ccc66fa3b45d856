// What the core asks of the desktop platform. The shell, the developer tool
// and tests each hand the start-up step one of these.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.hpp"

namespace app {

class Platform {
 public:
  virtual ~Platform() = default;
  // The application data directory (it need not exist yet), or the reason
  // it cannot be named.
  virtual base::Result<std::filesystem::path> app_data_dir() const = 0;
};

// $XDG_DATA_HOME/app.quorvel.Quorvel, else ~/.local/share/app.quorvel.Quorvel;
// relative values of either variable are ignored.
std::unique_ptr<Platform> xdg_platform();

// A fixed data directory (the developer tool, tests).
std::unique_ptr<Platform> fixed_platform(std::filesystem::path data_dir);

}  // namespace app

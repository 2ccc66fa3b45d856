// Single instance: the first launch holds a lock file and listens on a Unix
// socket; a later launch hands its arguments and working directory over
// the socket and exits. The listener thread calls back off the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace desktop {

// What a second launch hands over: its full argument list (program first)
// and its working directory.
struct Handover {
  std::vector<std::string> argv;
  std::string cwd;
  bool operator==(const Handover&) const = default;
};

inline constexpr size_t kMaxHandover = 1 << 20;

// One JSON line; decoding is depth-limited and refuses anything but
// {"argv": [strings], "cwd": string}.
std::string encode_handover(const Handover& h);
base::Result<Handover> decode_handover(std::string_view line);

// $XDG_RUNTIME_DIR/app.quorvel.Quorvel.sock, else a hidden socket beside
// the data directory (the data directory itself may not exist yet).
std::filesystem::path instance_socket_path(const std::filesystem::path& data_dir);

class InstanceListener {
 public:
  using Callback = std::function<void(Handover)>;
  ~InstanceListener();  // stops the thread, removes the socket, drops the lock
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

 private:
  friend class InstanceClaim;
  InstanceListener() = default;
  void serve();

  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  Callback callback_;
  std::thread thread_;
};

// The outcome of claiming the instance.
struct InstanceClaim {
  // Set when this launch is the first: it now listens.
  std::unique_ptr<InstanceListener> listener;
  // Set when a running instance took the arguments.
  bool handed_over = false;

  // Takes the lock and listens, or hands `h` to the running instance
  // (waiting up to `patience` for it to listen). An error means neither.
  static base::Result<InstanceClaim> claim(const std::filesystem::path& socket_path, const Handover& h,
                                           InstanceListener::Callback on_handover,
                                           std::chrono::milliseconds patience = std::chrono::seconds(5));

  // Only hands `h` over: false when no instance runs. Creates no file.
  static base::Result<bool> hand_over(const std::filesystem::path& socket_path, const Handover& h,
                                      std::chrono::milliseconds patience = std::chrono::seconds(2));
};

}  // namespace desktop

/*
 * Lets one process per socket path run as the main instance and passes later launches' arguments
 * to it. An flock on a file beside the socket decides who is first; the socket only carries the
 * handover, one JSON line answered by "ok" or "refused". The winner starts a thread running
 * serve(), and a loser retries try_send until the winner is listening or patience runs out. The
 * listener owns the lock, socket, pipe and thread, and its destructor takes them down in a fixed
 * order.
 */
#include "app/desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "app/desktop/desktop_entry.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace desktop {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

auto logger() { return base::log::get("quorvel_lib::desktop"); }

std::string errno_text() { return std::strerror(errno); }

base::Result<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // sun_path is a fixed array that must also hold the closing zero byte, so a path exactly as long
  // as the array is refused too.
  if (s.size() >= sizeof(addr.sun_path)) return base::Err{fmt::format("socket path too long: {}", s)};
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, because poll would take a negative timeout as waiting forever; a passed
  // deadline becomes a poll that returns at once.
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads until a line break, the cap or the deadline.
base::Result<std::string> read_line(int fd, Clock::time_point deadline, size_t cap) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return base::Err{"timed out"};
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err{errno_text()};
    if (n == 0) return base::Err{"closed before a full line"};
    out.append(buf, static_cast<size_t>(n));
    // The line break is looked for across all text so far, as a line may arrive in several chunks.
    // It is left out of the result, and so is whatever follows it.
    if (const size_t nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    // Checked after the search, so only a line still unfinished beyond the cap is refused.
    if (out.size() > cap) return base::Err{"message too long"};
  }
}

// send(2) without SIGPIPE: the other end may be gone.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Connects and hands over; false when nobody listens yet.
base::Result<bool> try_send(const fs::path& socket_path, const std::string& line) {
  QV_ASSIGN(sockaddr_un addr, address_of(socket_path));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err{errno_text()};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    // No socket file, or one with no listener behind it, is what a launch sees while the first
    // instance is still starting, so the caller may retry. Other failures would not pass with
    // waiting and become errors.
    if (e == ENOENT || e == ECONNREFUSED) return false;
    return base::Err{std::strerror(e)};
  }
  const bool sent = send_all(fd, line);
  auto ack = sent ? read_line(fd, Clock::now() + std::chrono::seconds(5), 16) : base::Result<std::string>(base::Err{errno_text()});
  ::close(fd);
  if (!ack.ok()) return base::Err{fmt::format("the running instance did not answer: {}", ack.error())};
  if (*ack != "ok") return base::Err{"the running instance refused the arguments"};
  return true;
}

}  // namespace

std::string encode_handover(const Handover& h) {
  base::json j;
  j["argv"] = h.argv;
  j["cwd"] = h.cwd;
  // Arguments and paths on Linux may hold bytes that are not UTF-8; the replace handler swaps them
  // for a replacement character where dump would otherwise throw. JSON escapes line breaks inside
  // strings, so the added one is the only one and marks the end.
  return j.dump(-1, ' ', false, base::json::error_handler_t::replace) + "\n";
}

base::Result<Handover> decode_handover(std::string_view line) {
  auto parsed = base::parse_json(line);
  if (!parsed.ok()) return parsed.take_error();
  const base::json& j = *parsed;
  if (!j.is_object()) return base::Err{"not an object"};
  auto argv = j.find("argv");
  auto cwd = j.find("cwd");
  if (argv == j.end() || !argv->is_array()) return base::Err{"argv is not a list"};
  if (cwd == j.end() || !cwd->is_string()) return base::Err{"cwd is not text"};
  Handover h;
  for (const auto& a : *argv) {
    if (!a.is_string()) return base::Err{"argv holds a value that is not text"};
    h.argv.push_back(a.get<std::string>());
  }
  h.cwd = cwd->get<std::string>();
  return h;
}

fs::path instance_socket_path(const fs::path& data_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Every launch must arrive at the same path to find the others. An empty or relative
  // XDG_RUNTIME_DIR is passed over, since a relative one would depend on the working directory.
  if (runtime && *runtime && fs::path(runtime).is_absolute()) return fs::path(runtime) / fmt::format("{}.sock", kAppId);
  return data_dir.parent_path() / fmt::format(".{}.sock", kAppId);
}

base::Result<InstanceClaim> InstanceClaim::claim(const fs::path& socket_path, const Handover& h,
                                                 InstanceListener::Callback on_handover,
                                                 std::chrono::milliseconds patience) {
  std::error_code ec;
  fs::create_directories(socket_path.parent_path(), ec);
  const fs::path lock_path = socket_path.string() + ".lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return base::Err{fmt::format("cannot open {}: {}", lock_path.string(), errno_text())};

  // The kernel drops this lock when its holder dies, so a crashed instance does not block the next
  // launch even though the lock file stays behind.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    if (errno != EWOULDBLOCK) return base::Err{fmt::format("cannot lock {}: {}", lock_path.string(), errno_text())};
    // Another launch holds the lock; it may still be starting to listen.
    const std::string line = encode_handover(h);
    const auto deadline = Clock::now() + patience;
    while (true) {
      QV_ASSIGN(bool delivered, try_send(socket_path, line));
      if (delivered) {
        InstanceClaim c;
        c.handed_over = true;
        return c;
      }
      // Tested after an attempt, so even zero patience gives one try.
      if (Clock::now() >= deadline) return base::Err{"the running instance is not listening"};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // First launch: whatever socket file is there is stale.
  std::unique_ptr<InstanceListener> l(new InstanceListener());
  // From here the listener owns the lock, so the error returns below release it through the
  // destructor.
  l->lock_fd_ = lock_fd;
  l->socket_path_ = socket_path;
  l->callback_ = std::move(on_handover);
  QV_ASSIGN(sockaddr_un addr, address_of(socket_path));
  ::unlink(socket_path.c_str());
  l->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->listen_fd_ < 0) return base::Err{errno_text()};
  // Masking with 0177 leaves the socket file at 0600, open to its owner only. The mask belongs to
  // the whole process, so it is put back right after bind.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(l->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (bound != 0 || ::listen(l->listen_fd_, 8) != 0)
    return base::Err{fmt::format("cannot listen on {}: {}", socket_path.string(), errno_text())};
  if (::pipe2(l->stop_pipe_, O_CLOEXEC) != 0) return base::Err{errno_text()};
  // Started last, because serve() reads the descriptors and callback set above. The raw pointer
  // stays valid when the unique_ptr is moved, and the destructor joins the thread before the
  // object goes.
  l->thread_ = std::thread([raw = l.get()] { raw->serve(); });
  InstanceClaim c;
  c.listener = std::move(l);
  return c;
}

base::Result<bool> InstanceClaim::hand_over(const fs::path& socket_path, const Handover& h,
                                            std::chrono::milliseconds patience) {
  const fs::path lock_path = socket_path.string() + ".lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (lock_fd < 0) return false;
  // Getting the lock proves that no instance holds it; closing the descriptor gives it up again,
  // so this call never becomes the first instance.
  const bool free = ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
  ::close(lock_fd);
  if (free) return false;
  const std::string line = encode_handover(h);
  const auto deadline = Clock::now() + patience;
  while (true) {
    QV_ASSIGN(bool delivered, try_send(socket_path, line));
    if (delivered) return true;
    // Running out of patience gives false here, where claim() returns an error.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void InstanceListener::serve() {
  while (true) {
    // The second entry is the stop pipe: it lets the destructor wake a poll that has no timeout.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & (POLLIN | POLLHUP))) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user id, so it does not rest on anything the sender writes.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      logger()->warn("second launch refused: it runs as another user");
      ::close(fd);
      continue;
    }
    // Connections are served one at a time, so a silent peer can hold up the next for about two
    // seconds, less than the five a sender waits for its answer.
    auto line = read_line(fd, Clock::now() + std::chrono::seconds(2), kMaxHandover);
    auto handover = line.ok() ? decode_handover(*line) : base::Result<Handover>(line.take_error());
    if (!handover.ok()) {
      logger()->warn("second launch not understood: {}", handover.error());
      (void)send_all(fd, "refused\n");
      ::close(fd);
      continue;
    }
    (void)send_all(fd, "ok\n");
    ::close(fd);
    // The answer is already sent, so the sender does not wait for the callback, but the next
    // connection does.
    if (callback_) callback_(std::move(*handover));
  }
}

InstanceListener::~InstanceListener() {
  if (stop_pipe_[1] >= 0) {
    (void)::write(stop_pipe_[1], "x", 1);
  }
  // Joined before any descriptor is closed, since serve() still polls them. A callback must not
  // destroy the listener, as a thread cannot join itself.
  if (thread_.joinable()) thread_.join();
  for (int fd : stop_pipe_)
    if (fd >= 0) ::close(fd);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  // Released after the socket file is removed: a new launch that took the lock earlier could have
  // its fresh socket deleted.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace desktop

/*
 * Starts a Python script as a child process, learns its address from the first line it prints, and
 * talks to it over HTTP with libcurl. The constructor forks, waits for that line and fills
 * base_url_, origin_ and ca_file_, which later calls only read. http() builds its URL from
 * origin_, control() adds JSON and a status check on top of it, and the short methods such as
 * fault() and state() go through control(). Failures are thrown by fail() as std::runtime_error.
 * The destructor closes the child's stdin pipe, then signals and reaps the child.
 */
#include "relay/relay_process.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef QUORVEL_RELAY_SCRIPT
#error "QUORVEL_RELAY_SCRIPT must name tests/relay/relay.py"
#endif

namespace relay_test {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test relay: " + what); }

// Sets fd to -1 afterwards, so a second call does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads one line from fd within the deadline (the READY line).
std::string read_line(int fd, std::chrono::milliseconds limit) {
  // One deadline covers the whole line, so bytes that trickle in do not restart the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("no READY line within " + std::to_string(limit.count()) + " ms");
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A timeout returns 0 and goes round again, where the deadline check throws.
    if (n <= 0) continue;
    char c;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 is end of file: the child closed its stdout, for example by leaving with 127
    // when execv failed.
    if (got <= 0) fail("relay ended before READY (got \"" + line + "\")");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// libcurl aborts the transfer unless the callback returns the full number of bytes it was given.
size_t collect_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl passes one complete header line per call. The blank line that ends the headers has no
// colon and is skipped.
size_t collect_header(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  auto* headers = static_cast<Headers*>(out);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new answer (after a 100 Continue)
    return size * count;
  }
  // Values are trimmed of the optional white space around them, as HTTP reads them.
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
      value.pop_back();
    }
    headers->emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

}  // namespace

RelayProcess::RelayProcess(RelayOptions options) {
  // curl_global_init is process-wide, so it runs once however many relays are started, and before
  // the first easy handle.
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::vector<std::string> args = {kPython, QUORVEL_RELAY_SCRIPT, "--mode", options.mode};
  if (options.tls) args.push_back("--tls");
  if (!options.base_path.empty()) {
    args.push_back("--base-path");
    args.push_back(options.base_path);
  }
  // The pointers refer to the strings in args, which must not change before execv. Building the
  // array ahead of fork keeps allocation out of the child, where another thread's heap lock could
  // still be held.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // in_pipe feeds the child's stdin and out_pipe carries its stdout; index 0 is the read end, 1
  // the write end.
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) fail(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    fail(std::string("pipe: ") + std::strerror(errno));
  }
  pid_ = ::fork();
  if (pid_ < 0) fail(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // dup2 clears close-on-exec on the copies; every other descriptor of
    // ours is close-on-exec, so the relay holds only its own pipe ends.
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::execv(kPython, argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // Nothing is written to this end. It stays open as long as the object lives, and closing it
  // gives the relay end of file on stdin.
  stdin_fd_ = in_pipe[1];
  int out_fd = out_pipe[0];
  std::string line;
  // A constructor that throws never reaches its destructor, so the child is killed and reaped
  // here.
  try {
    line = read_line(out_fd, std::chrono::seconds(30));
  } catch (...) {
    ::close(out_fd);
    close_fd(stdin_fd_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw;
  }
  ::close(out_fd);  // the relay writes nothing after READY

  // The third word is optional; without it ca_file_ stays empty and http() sets no CA file.
  std::istringstream words(line);
  std::string ready;
  words >> ready >> base_url_ >> ca_file_;
  if (ready != "READY" || base_url_.empty()) fail("unexpected first line \"" + line + "\"");
  auto host_end = base_url_.find('/', base_url_.find("://") + 3);
  origin_ = host_end == std::string::npos ? base_url_ : base_url_.substr(0, host_end);
}

RelayProcess::~RelayProcess() {
  close_fd(stdin_fd_);
  // kill() with 0 or -1 would signal a whole group of processes, not one child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Polls for about 5 seconds (100 times 50 ms) before SIGKILL. ECHILD means there is no child
  // left to wait for.
  for (int i = 0; i < 100; ++i) {
    pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

HttpReply RelayProcess::http(std::string_view method, std::string_view target, std::string_view body,
                             const Headers& headers) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) fail("curl_easy_init failed");
  HttpReply reply;
  const std::string url = origin_ + std::string(target);
  const std::string verb(method);
  char error[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  // curl_slist_append copies the text, so the temporary string may go at once.
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_owner(list, &curl_slist_free_all);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
  // Without NOBODY, libcurl would wait for a body that a HEAD answer never carries.
  if (verb == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!body.empty() || verb == "POST" || verb == "PUT") {
    // libcurl keeps this pointer without copying, so body must live until the transfer ends. The
    // size is passed because a string_view need not end in a null.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (!ca_file_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.headers);
  CURLcode rc = curl_easy_perform(h);
  // Only transfer errors throw; a 404 or 503 is a normal reply with that status.
  if (rc != CURLE_OK) fail(verb + " " + std::string(target) + ": " + (error[0] ? error : curl_easy_strerror(rc)));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

nlohmann::json RelayProcess::control(std::string_view method, std::string_view path,
                                     const nlohmann::json& body) const {
  std::string target = path.starts_with("/") ? std::string(path) : "/_test/" + std::string(path);
  // A null body sends no payload and no Content-Type, while an empty object is sent as "{}".
  std::string payload = body.is_null() ? std::string() : body.dump();
  Headers headers;
  if (!payload.empty()) headers.emplace_back("Content-Type", "application/json");
  HttpReply reply = http(method, target, payload, headers);
  if (reply.status != 200) {
    fail("control " + std::string(method) + " " + target + " answered " + std::to_string(reply.status) + ": " +
         reply.body);
  }
  // With exceptions off, bad JSON comes back as a discarded value, so the error can quote the
  // reply.
  auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
  if (parsed.is_discarded()) fail("control " + target + " answered no JSON: " + reply.body);
  return parsed;
}

nlohmann::json RelayProcess::fault(const nlohmann::json& spec) const { return control("POST", "fault", spec); }

void RelayProcess::clear_faults() const { control("DELETE", "faults"); }

nlohmann::json RelayProcess::requests(int64_t since) const {
  return control("GET", "requests?since=" + std::to_string(since)).at("requests");
}

nlohmann::json RelayProcess::state() const { return control("GET", "state"); }

void RelayProcess::reset() const { control("POST", "reset", nlohmann::json::object()); }

void RelayProcess::advance_clock(int64_t ms) const { control("POST", "clock", {{"advance_ms", ms}}); }

nlohmann::json RelayProcess::config(const nlohmann::json& changes) const {
  return control("POST", "config", changes);
}

std::string RelayProcess::enrollment_token(std::string_view user_id) const {
  return control("POST", "token", {{"user_id", std::string(user_id)}}).at("token").get<std::string>();
}

void RelayProcess::release(std::string_view tag) const { control("POST", "release", {{"tag", std::string(tag)}}); }

RelayProcess& RelayProcess::shared() {
  // Started once even if several threads call, and destroyed at normal exit, which stops the
  // child.
  static RelayProcess relay;
  return relay;
}

}  // namespace relay_test

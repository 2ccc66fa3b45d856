// Test support: runs the test relay (tests/relay/relay.py) as a child
// process and talks to its unsigned /_test/ control interface. The relay
// reads its stdin from a pipe held here, so it also dies with the test
// process; the destructor stops it by PID (SIGTERM, then waitpid).
//
// One relay per suite: use RelayProcess::shared() and reset() between tests.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay_test {

struct RelayOptions {
  std::string mode = "single_user";  // or "multi_user"
  bool tls = false;                  // https with a throwaway certificate (ca_file())
  std::string base_path;             // e.g. "/relay": every relay path lives under it
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  long status = 0;
  Headers headers;  // in arrival order
  std::string body;
};

class RelayProcess {
 public:
  explicit RelayProcess(RelayOptions options = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // The URL a client is configured with: scheme://127.0.0.1:port plus the base path.
  const std::string& base_url() const { return base_url_; }
  // scheme://127.0.0.1:port, without the base path.
  const std::string& origin() const { return origin_; }
  // The certificate to trust with tls; empty otherwise.
  const std::string& ca_file() const { return ca_file_; }
  pid_t pid() const { return pid_; }

  // One unsigned request to origin() + target (the target is sent as given).
  HttpReply http(std::string_view method, std::string_view target, std::string_view body = {},
                 const Headers& headers = {}) const;

  // A control call: path "fault" means "/_test/fault"; a path beginning with
  // "/" is used as is. Throws std::runtime_error unless the relay answers 200.
  nlohmann::json control(std::string_view method, std::string_view path,
                         const nlohmann::json& body = nullptr) const;

  // {"match":{"method","path"},"times","action"}; answers {"id"}.
  nlohmann::json fault(const nlohmann::json& spec) const;
  void clear_faults() const;
  // The logged requests with seq > since.
  nlohmann::json requests(int64_t since = 0) const;
  nlohmann::json state() const;
  void reset() const;
  void advance_clock(int64_t ms) const;
  nlohmann::json config(const nlohmann::json& changes) const;
  std::string enrollment_token(std::string_view user_id) const;
  void release(std::string_view tag) const;

  // The suite-wide relay (single_user, plain http), started on first use.
  static RelayProcess& shared();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string base_url_;
  std::string origin_;
  std::string ca_file_;
};

}  // namespace relay_test

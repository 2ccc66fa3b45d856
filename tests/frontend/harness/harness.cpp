// quorvel_page_harness: the core behind a page in an ordinary browser, for
// the page's browser tests. Test-only; never installed.
//
//   quorvel_page_harness --data-dir DIR --page DIR [--sync-tick-ms N]
//
// Starts the core on DIR (through the same start-up step as the program),
// listens on 127.0.0.1 on a free port, prints "port N" and serves until
// stdin closes (--sync-tick-ms replaces the sync worker's 30 s tick, for a
// test that waits for the worker's own retry):
//   GET  /...              the page folder, with the app scheme's headers
//   GET  /asset/<path>     data-directory images/ and blobs/ (asset rules)
//   POST /invoke           one command through the real dispatcher
//   POST /bridge/<op>      window, dialog, clipboard, notification calls:
//                          recorded, answered with what the test set
//   GET  /events           every emitted event, as server-sent events
//   GET  /control/calls    the recorded calls (facilities and host steps)
//   GET  /control/commands the commands the page invoked, in order
//   POST /control/answer   {"op": ..., "answer": json | null, "error": text}
//   POST /control/switch   {"cmd": ..., "delayMs": n, "fail": text | null}
//   POST /control/launch   ["--new-page", ...]: a second launch's arguments
//   POST /control/clear    forget the recorded calls and commands
//   POST /control/launch-answers {"on": bool}: the entry page carries the
//                          first screen's reads, as the program serves it
//
// The /invoke body is one line of JSON {"cmd", "args" (JSON text, "" for
// none), "bin": [{"key", "size"}]} followed by the raw bytes of the byte
// arguments in that order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/cli.hpp"
#include "app/commands.hpp"
#include "app/desktop/accelerator.hpp"
#include "app/desktop/actions.hpp"
#include "app/desktop/assets.hpp"
#include "app/desktop/bridge.hpp"
#include "app/desktop/host.hpp"
#include "app/desktop/launch_answers.hpp"
#include "app/platform.hpp"
#include "app/startup.hpp"
#include "base/json.hpp"
#include "command/dispatch.hpp"
#include "store/keystore.hpp"
#include "engine/worker/worker.hpp"

namespace fs = std::filesystem;

namespace {

// 256 MiB, checked against the announced length before any buffer is sized from it.
constexpr size_t kMaxBody = 256u << 20;

// ---- What the test sets and reads ----

class Recorder {
 public:
  void record(std::string op, base::json args) {
    std::lock_guard lock(mu_);
    calls_.push_back({{"op", std::move(op)}, {"args", std::move(args)}});
  }
  base::json calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Parses before taking the lock. Arguments that are empty or not valid JSON are recorded as
  // null, so the command still shows up in the list.
  void command(const std::string& cmd, const std::string& args_text) {
    base::json args = nullptr;
    if (!args_text.empty()) {
      auto parsed = base::parse_json(args_text);
      if (parsed.ok()) args = std::move(parsed).value();
    }
    std::lock_guard lock(mu_);
    commands_.push_back({{"cmd", cmd}, {"args", std::move(args)}});
  }
  base::json commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }
  // Forgets the two records only. Answers and switches the test has set stay in force.
  void clear() {
    std::lock_guard lock(mu_);
    calls_ = base::json::array();
    commands_ = base::json::array();
  }
  // The answer the test set for an operation, else the fallback.
  command::Answer answer(const std::string& op, base::ordered_json fallback) {
    std::lock_guard lock(mu_);
    auto it = answers_.find(op);
    if (it == answers_.end()) return fallback;
    return it->second;
  }
  void set_answer(const std::string& op, command::Answer a) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(op, std::move(a));
  }
  // How one command is to be disturbed: held back for a time, failed with a text, or both, the
  // delay first. The default value means no disturbance.
  struct Switch {
    int delay_ms = 0;
    std::optional<std::string> fail;
  };
  Switch switch_of(const std::string& cmd) {
    std::lock_guard lock(mu_);
    auto it = switches_.find(cmd);
    return it == switches_.end() ? Switch{} : it->second;
  }
  void set_switch(const std::string& cmd, Switch s) {
    std::lock_guard lock(mu_);
    // Setting neither a delay nor a failure is how a test removes a switch.
    if (s.delay_ms == 0 && !s.fail) switches_.erase(cmd);
    else switches_.insert_or_assign(cmd, std::move(s));
  }

 private:
  std::mutex mu_;
  base::json calls_ = base::json::array();
  base::json commands_ = base::json::array();
  std::map<std::string, command::Answer> answers_;
  std::map<std::string, Switch> switches_;
};

// ---- Server-sent events ----

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The open /events connections. The set doesn't own the descriptors: the thread serving each
// connection adds it, removes it and closes it.
class EventStreams {
 public:
  void add(int fd) {
    std::lock_guard lock(mu_);
    fds_.insert(fd);
  }
  // Waits for the lock, so once it returns no emit is still sending to `fd` and the caller can
  // close it. Closed earlier, the number could be reused and an event would go into another reply.
  void remove(int fd) {
    std::lock_guard lock(mu_);
    fds_.erase(fd);
  }
  // An event without a payload becomes `data: {"event":"sync-error"}` and a blank line. The JSON
  // dump escapes line breaks, so one data line always holds the whole message.
  void emit(std::string_view event, std::optional<std::string_view> payload_json = std::nullopt) {
    base::json message{{"event", std::string(event)}};
    if (payload_json) message["payload"] = base::json::parse(*payload_json);
    const std::string frame = fmt::format("data: {}\n\n", message.dump());
    // Held while sending, so that frames from two threads can't mix on one stream. A stream that
    // fails is dropped from the set here but closed by its own thread.
    std::lock_guard lock(mu_);
    for (auto it = fds_.begin(); it != fds_.end();) {
      if (send_all(*it, frame)) ++it;
      else it = fds_.erase(it);
    }
  }

 private:
  std::mutex mu_;
  std::set<int> fds_;
};

// ---- The host the core sees ----

class RecordingWindow final : public desktop::Window {
 public:
  explicit RecordingWindow(Recorder& r) : r_(r) {}
  std::optional<bool> is_visible() override { return visible_.load(); }
  std::optional<bool> is_focused() override { return visible_.load(); }
  bool show() override { return step("show", true); }
  bool unminimize() override { return step("unminimize", true); }
  bool focus() override { return step("focus", true); }
  bool hide() override { return step("hide", false); }

 private:
  bool step(const char* name, bool visible) {
    visible_ = visible;
    r_.record(fmt::format("host.window.{}", name), nullptr);
    return true;
  }
  Recorder& r_;
  std::atomic<bool> visible_{true};
};

class RecordingShortcuts final : public desktop::Shortcuts {
 public:
  explicit RecordingShortcuts(Recorder& r) : r_(r) {}
  std::optional<std::string> unavailable() const override { return std::nullopt; }
  // Recorded before the answer is looked up, so a registration the test makes fail is in the list
  // as well. Without a set answer it succeeds.
  base::Status register_accelerator(const desktop::Accelerator& accel) override {
    r_.record("host.shortcut.register", accel.grab_string());
    auto a = r_.answer("host.shortcut.register", nullptr);
    if (!a.ok()) return base::Err{a.error()};
    return {};
  }
  void unregister_all() override { r_.record("host.shortcut.unregister_all", nullptr); }

 private:
  Recorder& r_;
};

class RecordingLoginItem final : public desktop::LoginItem {
 public:
  explicit RecordingLoginItem(Recorder& r) : r_(r) {}
  base::Result<bool> is_enabled() override { return enabled_.load(); }
  // An error set by the test leaves `enabled_` as it was, so is_enabled goes on giving the old
  // state after a failed change.
  base::Status set_enabled(bool enabled) override {
    r_.record("host.login_item.set", enabled);
    auto a = r_.answer("host.login_item.set", nullptr);
    if (!a.ok()) return base::Err{a.error()};
    enabled_ = enabled;
    return {};
  }

 private:
  Recorder& r_;
  std::atomic<bool> enabled_{false};
};

// Hands the core its window, shortcuts, login item and dialogs, all recording into the one
// Recorder, and passes emitted events on to the streams. It keeps references to both, so they have
// to outlive it.
class HarnessHost final : public desktop::Host {
 public:
  HarnessHost(Recorder& r, EventStreams& events) : r_(r), events_(events), window_(r), keys_(r), login_(r) {}
  desktop::Window* main_window() override { return &window_; }
  void emit(std::string_view event) override { events_.emit(event); }
  void emit_with(std::string_view event, std::string_view payload_json) override {
    events_.emit(event, payload_json);
  }
  desktop::Shortcuts* shortcuts() override { return &keys_; }
  desktop::LoginItem* login_item() override { return &login_; }
  std::optional<fs::path> choose_save_path(const desktop::SaveDialog& dialog) override {
    r_.record("host.save_dialog", {{"title", dialog.title}, {"default_name", dialog.default_name}});
    return picked("host.save_dialog");
  }
  std::optional<fs::path> choose_folder(const std::string& title) override {
    r_.record("host.folder_dialog", {{"title", title}});
    return picked("host.folder_dialog");
  }
  base::Status open_path(const fs::path& path) override {
    r_.record("host.open_path", path.string());
    return {};
  }

 private:
  // A string set by the test is the chosen path. No answer, null or an error all give no path.
  std::optional<fs::path> picked(const std::string& op) {
    auto a = r_.answer(op, nullptr);
    if (a.ok() && a->is_string()) return fs::path(a->get<std::string>());
    return std::nullopt;
  }
  Recorder& r_;
  EventStreams& events_;
  RecordingWindow window_;
  RecordingShortcuts keys_;
  RecordingLoginItem login_;
};

// ---- HTTP ----

struct Request {
  std::string method;
  std::string path;  // without the query
  std::string body;  // all of it; for /invoke only what came with the head
  size_t length = 0;  // the body's announced size
};

// Exactly `size` more bytes from the peer; false when it stopped first.
bool recv_exact(int fd, void* out, size_t size) {
  auto* at = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::recv(fd, at, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The body is read whole, into its final size, except for /invoke: there
// the byte arguments go from the socket straight into their own buffers.
std::optional<Request> read_request(int fd) {
  std::string buf;
  char chunk[65536];
  size_t header_end = std::string::npos;
  while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so the buffer can pass the limit by one chunk: at most 131072
    // bytes are held before a request without a header end is dropped.
    if (buf.size() > 65536) return std::nullopt;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
  Request req;
  const std::string head = buf.substr(0, header_end);
  const size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  // For `GET /a HTTP/1.1` the spaces are at 3 and 6, so the path is the 2 characters from 4. A
  // line with fewer than two spaces is refused.
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return std::nullopt;
  req.method = line.substr(0, sp1);
  req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (auto q = req.path.find('?'); q != std::string::npos) req.path.resize(q);
  size_t length = 0;
  // `pos` stands on the line break before a header, hence the steps of 2. Only the name is put in
  // lower case, up to the colon, and 15 is the length of `content-length:`. A request without that
  // header has a length of 0.
  for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
    const size_t next = head.find("\r\n", pos + 2);
    std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    for (size_t i = 0; i < h.size() && h[i] != ':'; ++i) h[i] = static_cast<char>(std::tolower(h[i]));
    if (h.rfind("content-length:", 0) == 0) length = std::strtoull(h.c_str() + 15, nullptr, 10);
    pos = next;
  }
  if (length > kMaxBody) return std::nullopt;
  req.length = length;
  req.body = buf.substr(header_end + 4);
  // Bytes beyond the announced length are cut off, so `body` is never longer than `length`;
  // `invoke` subtracts the two.
  if (req.body.size() >= length) {
    req.body.resize(length);
    return req;
  }
  // Returns with only part of the body. From here `invoke` has to read the rest from the socket
  // itself.
  if (req.method == "POST" && req.path == "/invoke") return req;
  const size_t have = req.body.size();
  req.body.resize(length);
  if (!recv_exact(fd, req.body.data() + have, length - have)) return std::nullopt;
  return req;
}

// One reply for each connection, as the header says. Any status other than 200, 403 and 404 gets
// the reason "Bad Request", and without a policy that header is left out.
void respond(int fd, int status, std::string_view type, std::string_view body, std::string_view policy = {}) {
  const char* reason = status == 200 ? "OK" : status == 403 ? "Forbidden" : status == 404 ? "Not Found" : "Bad Request";
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nX-Content-Type-Options: nosniff\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n",
      status, reason, type, body.size());
  if (!policy.empty()) head += fmt::format("Content-Security-Policy: {}\r\n", policy);
  head += "\r\n";
  if (send_all(fd, head)) send_all(fd, body);
}

void respond_json(int fd, const std::string& text) { respond(fd, 200, "application/json", text); }

// A page file, refused like the app scheme refuses: no `..`, no hidden
// names, nothing outside the folder; a route without an extension is the
// entry page.
void serve_page(int fd, const fs::path& page_dir, const std::string& url_path,
                command::Dispatcher* answering = nullptr) {
  std::string rel = url_path.substr(1);
  if (rel.empty()) rel = "index.html";
  // Escapes are not decoded here, so a path with `%` is refused rather than looked up under its
  // literal name. The same goes for a backslash.
  bool bad = rel.find('\\') != std::string::npos || rel.find('%') != std::string::npos;
  for (const auto& part : fs::path(rel)) {
    const std::string p = part.string();
    if (p == ".." || p == "." || (!p.empty() && p[0] == '.')) bad = true;
  }
  if (bad) return respond(fd, 403, "text/plain", "", desktop::kPagePolicy);
  fs::path file = page_dir / rel;
  std::error_code ec;
  // `/pages/today` has no extension and gets index.html, so the page's own routes can be reloaded.
  // A missing `app.js` keeps its name and ends as 404.
  if (!fs::is_regular_file(file, ec) && fs::path(rel).extension().empty()) file = page_dir / "index.html";
  const fs::path canon = fs::weakly_canonical(file, ec);
  const fs::path root = fs::weakly_canonical(page_dir, ec);
  // Compares whole path parts after links are resolved, so `/p/site2` doesn't count as inside
  // `/p/site`. This stops a link that leads out of the folder, and also `//etc/hosts`, whose
  // remainder is an absolute path that replaces the page folder when joined.
  const auto [r, c] = std::mismatch(root.begin(), root.end(), canon.begin(), canon.end());
  if (r != root.end() || !fs::is_regular_file(canon, ec))
    return respond(fd, 404, "text/plain", "", desktop::kPagePolicy);
  FILE* f = std::fopen(canon.c_str(), "rb");
  if (!f) return respond(fd, 404, "text/plain", "", desktop::kPagePolicy);
  std::string bytes;
  char chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
  std::fclose(f);
  // Only the entry page carries the answers, and only while the switch is on; otherwise
  // `answering` is null. They are gathered anew for each load.
  if (answering && canon.filename() == "index.html")
    bytes = desktop::with_launch_answers(std::move(bytes), desktop::gather_launch_answers(*answering));
  respond(fd, 200, desktop::mime_for(canon.filename().string()), bytes, desktop::kPagePolicy);
}

void serve_asset(int fd, const fs::path& data_dir, const std::string& url_path) {
  using S = desktop::DataAsset::Status;
  const desktop::DataAsset asset = desktop::resolve_data_asset(data_dir, url_path);
  if (asset.status == S::Forbidden) return respond(fd, 403, "text/plain", "", desktop::kAssetPolicy);
  auto opened = asset.status == S::Ok ? desktop::open_data_asset(asset.path)
                                      : base::Result<desktop::OpenedAsset>(base::Err{"not found"});
  if (!opened.ok()) return respond(fd, 404, "text/plain", "", desktop::kAssetPolicy);
  // The buffer has the size found at opening. If the file turns out shorter, the read stops and
  // the buffer is cut to what came, so Content-Length matches the bytes sent.
  std::string bytes(opened->size, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(opened->fd, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(opened->fd);
  bytes.resize(got);
  respond(fd, 200, desktop::mime_for(asset.path.filename().string()), bytes, desktop::kAssetPolicy);
}

// The state shared by all connections. The recorder and the streams come before the host because
// it refers to them, and the dispatcher comes last because it works on the state: members are
// destroyed in reverse order.
struct Harness {
  fs::path data_dir;
  fs::path page_dir;
  Recorder recorder;
  EventStreams events;
  std::shared_ptr<HarnessHost> host;
  std::unique_ptr<app::AppState> state;
  std::unique_ptr<command::Dispatcher> dispatcher;
  std::atomic<bool> launch_answers{false};

  // Answers through `reply` exactly once, from any thread. `req` holds what
  // of the body came with the head; the rest is read here from `fd`.
  void invoke(int fd, Request& req, std::function<void(const command::TextAnswer&)> reply) {
    // `got` grows until it holds the first line; `unread` counts what the socket still has to
    // deliver. Each read below has to lower it, or the drain would wait for bytes that never come.
    std::string& got = req.body;
    size_t unread = req.length - got.size();
    // The peer gets its answer only once its whole body is taken: closing
    // on unread bytes would reset the connection under the answer.
    auto drain = [&] {
      char sink[65536];
      while (unread > 0) {
        const size_t n = std::min(unread, sizeof sink);
        if (!recv_exact(fd, sink, n)) break;
        unread -= n;
      }
    };
    // For refusals while the peer may still be sending. Where a read has already failed there is
    // nothing left to take, and those paths reply directly.
    auto fail = [&](std::string text) {
      drain();
      reply(base::Err{std::move(text)});
    };
    size_t nl = got.find('\n');
    // The first line may be longer than what came with the head. Each search starts at the newly
    // read part, as the earlier bytes are known to hold no line break.
    while (nl == std::string::npos && unread > 0) {
      const size_t had = got.size();
      const size_t n = std::min<size_t>(unread, 65536);
      got.resize(had + n);
      if (!recv_exact(fd, got.data() + had, n)) return reply(base::Err{"byte arguments cut short"});
      unread -= n;
      nl = got.find('\n', had);
    }
    auto head = base::parse_json(std::string_view(got).substr(0, nl));
    if (!head.ok() || !head->is_object() || !(*head)["cmd"].is_string())
      return fail("an /invoke body starts with {\"cmd\", \"args\"}");
    const std::string cmd = (*head)["cmd"].get<std::string>();
    std::string args = (*head).value("args", std::string());
    // Recorded before the byte arguments are read, so a command whose bytes are cut short is still
    // listed.
    recorder.command(cmd, args);
    command::Payload payload = command::Payload::json(std::move(args));
    if (auto bin = head->find("bin"); bin != head->end() && bin->is_array()) {
      // Byte arguments start after the line break and may lie partly in `got`. With a length of
      // 120, 100 bytes received and the break at 49, `at` is 50 and 20 are unread. An argument of
      // 60 takes 50 from the buffer and 10 from the socket, which leaves 10 unread.
      size_t at = nl == std::string::npos ? got.size() : nl + 1;
      for (const auto& b : *bin) {
        const size_t size = b.value("size", size_t{0});
        const size_t buffered = got.size() - at;
        // The announced size is held against what the body can still contain before a buffer of
        // that size is made.
        if (!b["key"].is_string() || size > buffered + unread) return fail("byte arguments cut short");
        command::Bytes bytes(size);
        const size_t first = std::min(size, buffered);
        std::copy_n(got.data() + at, first, reinterpret_cast<char*>(bytes.data()));
        at += first;
        if (!recv_exact(fd, bytes.data() + first, size - first)) return reply(base::Err{"byte arguments cut short"});
        unread -= size - first;
        payload.byte_args.emplace_back(b["key"].get<std::string>(), std::move(bytes));
      }
    }
    drain();
    const Recorder::Switch sw = recorder.switch_of(cmd);
    // Holds its own copies, because the answer may come from a pool thread after this call has
    // returned. The delay sleeps on this connection's thread, so other requests go on. A set
    // failure answers without the command reaching the dispatcher.
    auto run = [this, cmd, payload = std::move(payload), sw, reply]() mutable {
      if (sw.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sw.delay_ms));
      if (sw.fail) return reply(base::Err{*sw.fail});
      dispatcher->invoke_text(cmd, std::move(payload), [reply](command::TextAnswer a) { reply(a); });
    };
    run();
  }

  // One desktop call by the page: recorded, then answered with what the test set. Arguments that
  // don't parse give an error and are not recorded; absent ones are recorded as null. The
  // fallbacks let a page run with no answers set: notifications are granted and the version is the
  // program's own.
  command::Answer facility(const std::string& op, const std::string& args_text) {
    base::json args;
    if (!args_text.empty()) {
      auto parsed = base::parse_json(args_text);
      if (!parsed.ok()) return base::Err{parsed.error()};
      args = std::move(parsed).value();
    }
    recorder.record(op, args);
    base::ordered_json fallback = nullptr;
    if (op == "notification.permission" || op == "notification.request") fallback = "granted";
    if (op == "app.version") fallback = std::string(desktop::kAppVersion);
    return recorder.answer(op, fallback);
  }

  void control(int fd, const std::string& what, const std::string& body) {
    // These three need no body, so they are handled before it is parsed; an empty one would
    // otherwise be refused as bad JSON.
    if (what == "calls") return respond_json(fd, recorder.calls().dump());
    if (what == "commands") return respond_json(fd, recorder.commands().dump());
    if (what == "clear") {
      recorder.clear();
      return respond_json(fd, "null");
    }
    auto parsed = base::parse_json(body);
    if (!parsed.ok()) return respond(fd, 400, "text/plain", parsed.error());
    const base::json& j = *parsed;
    if (what == "answer" && j.is_object() && j["op"].is_string()) {
      // An error text wins over an answer in the same request. Without either, the operation is
      // set to answer null, which is not the same as unset: notification.permission would then
      // give null instead of "granted".
      if (j.contains("error") && j["error"].is_string())
        recorder.set_answer(j["op"], base::Err{j["error"].get<std::string>()});
      else
        recorder.set_answer(j["op"], base::ordered_json::parse(j.value("answer", base::json()).dump()));
      return respond_json(fd, "null");
    }
    if (what == "switch" && j.is_object() && j["cmd"].is_string()) {
      Recorder::Switch s;
      s.delay_ms = j.value("delayMs", 0);
      if (j.contains("fail") && j["fail"].is_string()) s.fail = j["fail"].get<std::string>();
      recorder.set_switch(j["cmd"], s);
      return respond_json(fd, "null");
    }
    if (what == "launch-answers" && j.is_object() && j["on"].is_boolean()) {
      launch_answers = j["on"].get<bool>();
      return respond_json(fd, "null");
    }
    if (what == "launch" && j.is_array()) {
      std::vector<std::string> argv;
      for (const auto& a : j)
        if (a.is_string()) argv.push_back(a.get<std::string>());
      // Runs through the program's own argument parser, so a test sends what a command line would
      // hold. Entries that are not strings are passed over.
      const std::vector<cli::Action> actions = cli::parse_args(argv);
      if (auto pending = state->pending.get()) desktop::perform(*host, *pending, actions);
      return respond_json(fd, "null");
    }
    respond(fd, 404, "text/plain", "no such control");
  }

  // Runs on the connection's own thread and closes `fd` on each path, except for /invoke, where
  // the reply callback does it.
  void serve(int fd) {
    auto req = read_request(fd);
    if (!req) {
      ::close(fd);
      return;
    }
    if (req->method == "GET" && req->path == "/events") {
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
          "X-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\n: open\n\n";
      if (send_all(fd, head)) {
        events.add(fd);
        char c;
        // Holds the thread until the page closes the stream; whatever it sends is ignored. The
        // stream is removed from the set before the descriptor is closed.
        while (::recv(fd, &c, 1, 0) > 0) {
        }
        events.remove(fd);
      }
      ::close(fd);
      return;
    }
    if (req->method == "POST" && req->path == "/invoke") {
      // The connection closes when the answer went out (an asynchronous
      // command answers from a pool thread).
      invoke(fd, *req, [fd](const command::TextAnswer& a) {
        respond_json(fd, desktop::reply_text(a));
        ::close(fd);
      });
      return;
    }
    if (req->method == "POST" && req->path.rfind("/bridge/", 0) == 0) {
      respond_json(fd, desktop::reply_text(facility(req->path.substr(8), req->body)));
    } else if (req->path.rfind("/control/", 0) == 0) {
      control(fd, req->path.substr(9), req->body);
    } else if (req->method == "GET" && req->path.rfind("/asset/", 0) == 0) {
      // Cuts 6 characters of the 7 in `/asset/`, so the rest keeps its slash:
      // `/asset/images/a.png` becomes `/images/a.png`. The bridge and control prefixes are cut
      // whole.
      serve_asset(fd, data_dir, req->path.substr(6));
    } else if (req->method == "GET") {
      serve_page(fd, page_dir, req->path, launch_answers ? dispatcher.get() : nullptr);
    } else {
      respond(fd, 404, "text/plain", "");
    }
    ::close(fd);
  }
};

int usage(const char* problem) {
  std::fprintf(stderr, "quorvel_page_harness: %s\nusage: quorvel_page_harness --data-dir DIR --page DIR [--sync-tick-ms N]\n", problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Harness h;
  std::optional<std::chrono::milliseconds> sync_tick;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--data-dir") h.data_dir = fs::absolute(argv[i + 1]);
    else if (a == "--page") h.page_dir = fs::absolute(argv[i + 1]);
    else if (a == "--sync-tick-ms") sync_tick = std::chrono::milliseconds(std::atoll(argv[i + 1]));
    else return usage("unknown option");
  }
  if (h.data_dir.empty() || h.page_dir.empty()) return usage("--data-dir and --page are required");

  // The key store finds its files through XDG_DATA_HOME: keep it beside the
  // test's data directory.
  ::setenv("XDG_DATA_HOME", h.data_dir.parent_path().c_str(), 1);

  // The host is attached before start-up runs, so steps the core takes on it during start-up are
  // recorded too.
  h.host = std::make_shared<HarnessHost>(h.recorder, h.events);
  h.state = std::make_unique<app::AppState>(app::fixed_platform(h.data_dir));
  desktop::attach(*h.state, h.host);
  app::StartupHooks hooks;
  hooks.retrieve_key = crypto::retrieve_key;
  // The sync worker runs as in the program, its events going to /events, so
  // two harnesses on one test relay are two devices that sync.
  hooks.spawn_worker = [sync_tick](db::DbRef db, op_log::EngineRef engine, std::chrono::milliseconds tick,
                                   std::optional<sync::worker::WorkerCallbacks> callbacks) {
    return sync::worker::spawn_if_configured(std::move(db), std::move(engine), sync_tick.value_or(tick),
                                             std::move(callbacks));
  };
  // The callbacks hold the shared host, so it lives as long as the worker can call them. Pulled
  // changes without a payload still send the event, just without data.
  hooks.worker_callbacks = [host = h.host] {
    auto emitter = [host](const char* event) { return [host, event] { host->emit(event); }; };
    auto pulled = [host](const sync::PulledChanges& changes) {
      if (auto payload = changes.payload()) host->emit_with("sync-pulled", *payload);
      else host->emit("sync-pulled");
    };
    return sync::worker::WorkerCallbacks{pulled, emitter("sync-error"), emitter("sync-status-changed"),
                                         emitter("sync-quota"), emitter("sync-revoked")};
  };
  if (auto st = app::run_startup(*h.state, hooks); !st.ok()) {
    std::fprintf(stderr, "quorvel_page_harness: %s\n", st.error().c_str());
    return 1;
  }
  // Made after start-up has succeeded and before the socket listens, so no request can meet a
  // missing dispatcher.
  h.dispatcher = std::make_unique<command::Dispatcher>(app::command_table(), *h.state, 4);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, so several harnesses can run side by side. getsockname
  // then writes the chosen port back into `addr`.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("quorvel_page_harness: listen");
    return 1;
  }
  // Printed once the socket is listening, so a test can connect as soon as it reads the line.
  // Output to a pipe is held in a buffer, and without the flush the test would wait for it
  // forever.
  std::printf("port %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  // Each connection gets its own thread, since an event stream or a delayed command holds its
  // thread for a long time. The threads are detached and refer to `h`, which is why main must not
  // return once they run.
  std::thread([&h, listener] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::thread([&h, fd] { h.serve(fd); }).detach();
    }
  }).detach();

  // Ends when the test closes stdin (or dies).
  std::string line;
  // What is typed or sent is ignored; only the end of input matters.
  while (std::getline(std::cin, line)) {
  }
  ::shutdown(listener, SHUT_RDWR);
  // Lets commands already started finish their work before the process goes.
  h.dispatcher->wait_idle();
  // _Exit doesn't flush stdio, so this has to come first. It also runs no destructors, so `h`
  // stays intact under the threads that are still serving.
  std::fflush(nullptr);
  std::_Exit(0);
}

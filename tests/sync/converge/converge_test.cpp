// Convergence: three device processes and the test relay, one account.
// Random edits through the real commands, with relay faults, clock skew and
// a device killed mid-tick; then faults off, clocks two days on, and ticks
// until every device is quiet. Every device must hold the same journal.
//
// Every ctest runs it at kCiSteps with the fixed seed (under a minute);
// QUORVEL_SYNC_CONVERGE=full runs kFullSteps, QUORVEL_SYNC_SEED picks the
// run, QUORVEL_SYNC_SIZE the number of steps, QUORVEL_SYNC_KEEP_DIR keeps
// the devices' folders and logs, and steps.log (every step: device, command,
// arguments, answer); a difference prints the steps naming its ids.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "relay/relay_process.hpp"
#include "testing/support.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono;

constexpr const char* kPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";
constexpr int64_t kHour = 3'600'000;
constexpr uint64_t kCiSteps = 300;
constexpr uint64_t kFullSteps = 3000;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

// One child program with a pipe each way: a device, or the Yjs editor.
class DeviceProc {
 public:
  DeviceProc(std::string name, fs::path data)
      : DeviceProc(name, {QUORVEL_CONVERGE_DEVICE, "--data-dir", data.string()}, data.parent_path()) {}
  // `home` holds the program's log, NAME.log.
  DeviceProc(std::string name, std::vector<std::string> argv, fs::path home)
      : name_(std::move(name)), argv_(std::move(argv)), home_(std::move(home)) {
    start();
  }
  ~DeviceProc() { stop(); }

  const std::string& name() const { return name_; }

  void start() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string home = "HOME=" + home_.string();
    const std::string err_path = (home_ / (name_ + ".log")).string();
    std::vector<std::string> args = argv_;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(err, 2);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<std::string> env_store = {home, "TZ=UTC", "PATH=/usr/bin:/bin"};
      std::vector<char*> env;
      for (auto& e : env_store) env.push_back(e.data());
      env.push_back(nullptr);
      ::execve(argv[0], argv.data(), env.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    buffer_.clear();
  }

  // Ends the process at once (no clean-up of its own).
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ::close(to_);
    ::close(from_);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::close(to_);
    const auto end = steady_clock::now() + seconds(10);
    while (steady_clock::now() < end) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    ::close(from_);
  }

  void send(const json& request) {
    const std::string line = request.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error(name_ + ": write failed");
  }

  json receive(milliseconds limit = seconds(120)) {
    const auto end = steady_clock::now() + limit;
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return json::parse(line);
      }
      const int left = static_cast<int>(duration_cast<milliseconds>(end - steady_clock::now()).count());
      if (left <= 0) throw std::runtime_error(name_ + ": no answer in time");
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char chunk[65536];
      const ssize_t got = ::read(from_, chunk, sizeof chunk);
      if (got <= 0) throw std::runtime_error(name_ + ": device ended");
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  json ask(const json& request) {
    send(request);
    return receive();
  }
  json call(const std::string& command, const json& args = json::object()) {
    return ask({{"call", command}, {"args", args}});
  }

 private:
  std::string name_;
  std::vector<std::string> argv_;
  fs::path home_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

std::string date_of(int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// A paragraph, with a link to a page when given, then a block hosting
// each of `hosted` (the pins the document holds).
json doc(const std::string& text, const std::optional<std::string>& page_ref,
         const std::vector<std::string>& hosted = {}) {
  json para = {{"type", "paragraph"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}};
  if (page_ref) para["content"].push_back({{"type", "pageRef"}, {"attrs", {{"targetId", *page_ref}}}});
  json blocks = json::array({para});
  for (const auto& pin : hosted)
    blocks.push_back({{"type", "paragraph"},
                      {"attrs", {{"pinId", pin}}},
                      {"content", json::array({{{"type", "text"}, {"text", text + " " + pin.substr(0, 4)}}})}});
  return {{"type", "doc"}, {"content", blocks}};
}

// The JSON byte array the commands take, from hex.
json bytes_of(const std::string& hex) {
  json out = json::array();
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The first difference of one table between two dumps, as text; empty when equal.
std::string first_difference_in(const json& a, const json& b, const std::string& an, const std::string& bn,
                                const std::string& only);

// The first difference of each table that differs; empty when all are equal.
std::string first_difference(const json& a, const json& b, const std::string& an, const std::string& bn) {
  std::string out;
  for (auto it = a.begin(); it != a.end(); ++it) {
    const std::string d = first_difference_in(a, b, an, bn, it.key());
    if (!d.empty()) out += "\n" + d;
  }
  return out;
}

std::string first_difference_in(const json& a, const json& b, const std::string& an, const std::string& bn,
                                const std::string& only) {
  for (auto it = a.begin(); it != a.end(); ++it) {
    if (it.key() != only) continue;
    const std::string table = it.key();
    const json& ta = it.value();
    const json tb = b.value(table, json());
    if (ta == tb) continue;
    if (ta.is_object() && tb.is_object()) {
      for (auto r = ta.begin(); r != ta.end(); ++r) {
        if (!tb.contains(r.key())) return table + " " + r.key() + ": only on " + an + ": " + r.value().dump();
        if (tb.at(r.key()) != r.value())
          return table + " " + r.key() + ":\n  " + an + ": " + r.value().dump() + "\n  " + bn + ": " +
                 tb.at(r.key()).dump();
      }
      for (auto r = tb.begin(); r != tb.end(); ++r)
        if (!ta.contains(r.key())) return table + " " + r.key() + ": only on " + bn + ": " + r.value().dump();
    }
    if (ta.is_array() && tb.is_array()) {
      for (const auto& row : ta)
        if (std::find(tb.begin(), tb.end(), row) == tb.end()) return table + ": only on " + an + ": " + row.dump();
      for (const auto& row : tb)
        if (std::find(ta.begin(), ta.end(), row) == ta.end()) return table + ": only on " + bn + ": " + row.dump();
    }
    return table + " differs";
  }
  return {};
}

struct Figures {
  std::map<std::string, int> calls, refused, faults;
  int ticks = 0, failed_ticks = 0, rounds = 0, kills = 0;
};

class Converge : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<relay_test::RelayProcess>();
    // Clocks run up to two days ahead; the relay must still accept them.
    relay_->config({{"timestamp_window_ms", 4 * 24 * kHour}, {"ping_interval_ms", 0}});
    seed_ = env_number("QUORVEL_SYNC_SEED", 20261215);
    const char* mode = std::getenv("QUORVEL_SYNC_CONVERGE");
    size_ = env_number("QUORVEL_SYNC_SIZE", mode && std::string(mode) == "full" ? kFullSteps : kCiSteps);
    rng_.seed(seed_);
#ifdef QUORVEL_NODE
    yjs_ = std::make_unique<DeviceProc>("yjs", std::vector<std::string>{QUORVEL_NODE, QUORVEL_YJS_PEER}, root());
#endif
  }

  // A page's stored CRDT state as yjs reads it (the document, its state
  // vector and deletions), in place of the bytes, which two devices holding
  // one document may write differently.
  void read_yjs_states(json& dump) {
    if (!yjs_) return;
    for (auto& [id, page] : dump["pages"].items()) {
      (void)id;
      auto it = page.find("yjs_state");
      if (it == page.end() || !it->is_string()) continue;
      const std::string text = *it;
      *it = yjs_->ask({{"read", text.rfind("hex:", 0) == 0 ? text.substr(4) : text}});
    }
  }

  // QUORVEL_SYNC_KEEP_DIR keeps the devices' folders and logs there.
  fs::path root() const {
    const char* keep = std::getenv("QUORVEL_SYNC_KEEP_DIR");
    return keep && *keep ? fs::path(keep) : dir_.path();
  }

  std::unique_ptr<DeviceProc> device(const std::string& name) {
    fs::create_directories(root() / name);
    return std::make_unique<DeviceProc>(name, root() / name / "data");
  }

  void enrol(DeviceProc& d) {
    auto today = d.call("get_or_create_today");
    ASSERT_TRUE(today.contains("ok")) << d.name() << ": " << today.dump();
    auto r = d.call("sync_self_enroll", {{"phrase", kPhrase}, {"relayUrl", relay_->base_url()}, {"deviceLabel", d.name()}});
    ASSERT_TRUE(r.contains("ok")) << d.name() << ": " << r.dump();
    auto on = d.call("sync_resume");
    ASSERT_TRUE(on.contains("ok")) << on.dump();
    // The worker the app starts on enrolment ticks at once, before the
    // user can write: the first pull may start from a snapshot.
    auto first = tick(d);
    ASSERT_EQ(first.value("kind", ""), "Ran") << d.name() << ": " << first.dump();
  }

  json tick(DeviceProc& d) {
    ++figures_.ticks;
    json out = d.ask({{"tick", true}});
    if (out.value("kind", "") != "Ran") ++figures_.failed_ticks;
    trace(d, "tick", out);
    return out;
  }

  // One line per step into steps.log beside the devices' folders: what a
  // failure's rows went through can be read back by their ids.
  void trace(const DeviceProc& d, const std::string& what, const json& detail) {
    if (!trace_.is_open()) trace_.open(root() / "steps.log", std::ios::app);
    std::string text = detail.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > 600) text = text.substr(0, 600) + "...";
    trace_ << "step " << step_ << " " << d.name() << " " << what << " " << text << "\n";
  }

  // The trace lines naming the ids of a difference, first to last.
  std::string history_of(const std::string& difference) {
    trace_.flush();
    static const std::regex kId("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    std::set<std::string> ids;
    for (auto it = std::sregex_iterator(difference.begin(), difference.end(), kId); it != std::sregex_iterator();
         ++it)
      if (ids.size() < 3) ids.insert(it->str());
    std::ifstream in(root() / "steps.log");
    std::string line, out;
    int shown = 0;
    while (std::getline(in, line) && shown < 40)
      for (const auto& id : ids)
        if (line.find(id) != std::string::npos) {
          out += "\n  " + line.substr(0, 400);
          ++shown;
          break;
        }
    return out;
  }

  int64_t relay_end() {
    int64_t end = 0;
    const json state = relay_->state();
    for (const auto& acc : state.at("accounts"))
      for (const auto& op : acc.at("ops")) end = std::max<int64_t>(end, op.value("user_seq", int64_t{0}));
    return end;
  }

  // Ticks every device until each ran with nothing to do, holds nothing
  // unsent and has read to the relay's end; false past the round limit.
  bool settle(const std::vector<DeviceProc*>& devices, int limit) {
    for (int round = 0; round < limit; ++round) {
      ++figures_.rounds;
      bool quiet = true;
      last_round_.clear();
      for (DeviceProc* d : devices) {
        json out = tick(*d);
        if (out.value("kind", "") != "Ran" || out.value("count", 1) != 0) quiet = false;
        last_round_ += d->name() + " tick " + out.dump() + "\n";
      }
      const int64_t end = relay_end();
      last_round_ += "relay end " + std::to_string(end) + "\n";
      for (DeviceProc* d : devices) {
        json s = d->ask({{"status", true}});
        if (s.value("unsent", 1) != 0 || s.value("cursor", int64_t{-1}) != end) quiet = false;
        s.erase("op_ids");
        last_round_ += d->name() + " status " + s.dump() + "\n";
      }
      if (quiet) return true;
    }
    return false;
  }

  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng_)];
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  // The relay's listing for `d` as it stands, bent one way: shuffled, every
  // op listed twice, an op the device holds re-announced under a new number,
  // or a page whose has_more does not move the cursor.
  void inject_listing_fault(DeviceProc& d) {
    const int64_t cursor = d.ask({{"status", true}}).value("cursor", int64_t{0});
    std::vector<json> above, below;
    std::string user_id;
    const json state = relay_->state();
    for (const auto& acc : state.at("accounts")) {
      user_id = acc.value("user_id", "");
      for (const auto& op : acc.at("ops")) {
        if (op.value("stream_id", 0) == 3) continue;
        (op.value("user_seq", int64_t{0}) > cursor ? above : below).push_back(op);
      }
    }
    if (above.size() > 100) above.resize(100);
    const bool more = relay_end() > (above.empty() ? cursor : above.back().value("user_seq", cursor));
    static const std::vector<std::string> kKinds = {"shuffled", "twice", "renumbered", "stuck", "relabelled",
                                                    "another blob"};
    const std::string kind = pick(kKinds);
    json ops = json::array();
    bool has_more = more;
    if (kind == "shuffled") {
      std::shuffle(above.begin(), above.end(), rng_);
      for (auto& op : above) ops.push_back(op);
    } else if (kind == "twice") {
      for (auto& op : above) {
        ops.push_back(op);
        ops.push_back(op);
      }
    } else if (kind == "renumbered") {
      // The relay itself lists the op again under its next number, which
      // every device then meets; a number is never shared by two ops.
      if (below.empty()) return;
      const json again = relay_->control("POST", "reannounce",
                                         {{"user_id", user_id}, {"user_seq", pick(below).value("user_seq", 0)}});
      ++figures_.faults["listing " + kind];
      trace(d, "fault", "listing " + kind + " as " + again.dump());
      return;
    } else if (kind == "relabelled" || kind == "another blob") {
      // The relay's own listing, one op under another kind; or one blob
      // answered with another op's sealed bytes.
      if (above.size() < 2) return;
      const json& op = pick(above);
      if (kind == "relabelled") {
        static const std::vector<std::string> kOpKinds = {"pin_op", "lineage_op", "page_blob", "setting_op",
                                                          "tombstone", "page_yjs"};
        std::string other = pick(kOpKinds);
        if (other == op.value("op_kind", "")) other = "pin_op" == other ? "lineage_op" : "pin_op";
        relay_->fault({{"match", {{"method", "GET"}, {"path", "/ops\\?since=" + std::to_string(cursor) + "&"}}},
                       {"times", 1},
                       {"action", {{"relabel", {{std::to_string(op.value("user_seq", 0)), other}}}}}});
      } else {
        const json& source = pick(above);
        if (source.value("blob_hash", "") == op.value("blob_hash", "")) return;
        relay_->fault({{"match", {{"method", "GET"}, {"path", "/blobs/" + op.value("blob_hash", "")}}},
                       {"times", 1},
                       {"action", {{"blob_of", source.value("blob_hash", "")}}}});
      }
      ++figures_.faults["listing " + kind];
      trace(d, "fault", "listing " + kind + " " + op.dump());
      return;
    } else {
      for (auto& op : below) ops.push_back(op);  // nothing past the cursor
      has_more = true;
    }
    relay_->fault({{"match", {{"method", "GET"}, {"path", "/ops\\?since=" + std::to_string(cursor) + "&limit=[0-9]+$"}}},
                   {"times", 1},
                   {"action", {{"status", 200}, {"body", json{{"ops", ops}, {"has_more", has_more}}}}}});
    ++figures_.faults["listing " + kind];
    trace(d, "fault", "listing " + kind);
  }

  void inject_fault(DeviceProc& d) {
    if (chance(0.35)) return inject_listing_fault(d);
    static const std::vector<std::pair<std::string, json>> kFaults = {
        {"POST /ops$", {{"status", 429}, {"headers", {{"Retry-After", "1"}}}, {"body", "{}"}}},
        {"GET /ops", {{"status", 500}, {"body", "{}"}}},
        {"GET /ops", {{"status", 503}, {"body", "{}"}}},
        {"PUT /blobs/", {{"drop", "before_head"}}},
        {"GET /blobs/", {{"drop", "mid_body"}}},
        {"GET /blobs/", {{"damage", "flip"}}},
        {"GET /blobs/", {{"damage", "cut"}}},
        {"POST /ops$", {{"drop", "before_head"}}},
        // The relay commits, then the answer is lost on the way back.
        {"POST /ops$", {{"drop", "mid_body"}}},
        {"PUT /blobs/", {{"drop", "mid_body"}}},
    };
    const auto& [where, action] = pick(kFaults);
    const auto space = where.find(' ');
    relay_->fault({{"match", {{"method", where.substr(0, space)}, {"path", where.substr(space + 1)}}},
                   {"times", 1},
                   {"action", action}});
    ++figures_.faults[where + " " + action.dump()];
    trace(d, "fault", where + " " + action.dump());
  }

  // One random edit through the commands of `d`.
  void random_edit(DeviceProc& d) {
    const json known = d.ask({{"ids", true}});
    const std::vector<std::string> pages = known["pages"], pins = known["pins"], trails = known["lineages"];
    const int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // Dates up to a day ahead: the settling runs two days on, where no page
    // may still be today's, which collection leaves alone until the day ends.
    const std::string date = date_of(now + std::uniform_int_distribution<int64_t>(-2, 1)(rng_) * 24 * kHour);
    static const std::vector<std::string> kNames = {"work", "home", "reading", "work (2)", "notes"};
    static const std::vector<std::string> kWords = {"alpha", "birch", "cedar", "delta", "ember", "fjord"};
    const std::string text = pick(kWords) + " " + pick(kWords) + " " + std::to_string(rng_() % 1000);
    const int kind = std::uniform_int_distribution<int>(0, yjs_ ? 21 : 19)(rng_);
    std::string command, label;
    json args = json::object();
    auto some_page = [&]() -> std::optional<std::string> {
      if (pages.empty()) return std::nullopt;
      return pick(pages);
    };
    auto page = some_page();
    switch (kind) {
      case 0:
        command = "get_or_create_today";
        break;
      case 1:
        command = "create_new_page";
        args = {{"date", date}};
        break;
      case 2:
      case 3: {
        if (!page) return;
        // Often a page that holds pins; now and then the document hosts some
        // of them: a later save without one orphans it. (The editor never
        // puts another page's pin in a document: pastes and clones drop pin ids.)
        std::vector<std::string> held;
        for (const std::string entry : known["page_pins"])
          if (entry[0] != ' ') held.push_back(entry.substr(0, entry.find(' ')));
        if (!held.empty() && chance(0.5)) page = pick(held);
        std::vector<std::string> hosted;
        if (chance(0.5))
          for (const std::string entry : known["page_pins"]) {
            const auto space = entry.find(' ');
            const std::string source = entry.substr(0, space);
            if (source == *page && chance(0.6))
              hosted.push_back(entry.substr(space + 1));
          }
        command = "save_page_content";
        args = {{"pageId", *page}, {"contentJson", doc(text, chance(0.3) ? some_page() : std::nullopt, hosted).dump()}};
        break;
      }
      case 4:
        if (!page) return;
        command = "clone_page_for_new_day";
        args = {{"sourcePageId", *page}, {"targetDate", date}};
        break;
      case 5:
        if (!page) return;
        command = "delete_focus";
        args = {{"pageId", *page}};
        break;
      case 6:
        if (!page) return;
        command = "update_what_matters_now";
        args = {{"pageId", *page}, {"text", text}};
        break;
      case 7:
        if (!page) return;
        command = "update_what_shifted";
        args = {{"pageId", *page}, {"text", text}};
        break;
      case 8:
        if (!page) return;
        command = "create_pin";
        args = {{"lineageId", trails.empty() || chance(0.5) ? json(nullptr) : json(pick(trails))},
                {"sourcePageId", *page},
                {"objectType", chance(0.5) ? "note" : "task"},
                {"content", text},
                {"title", pick(kWords)}};
        break;
      case 9:
        if (pins.empty()) return;
        command = "update_pin_status";
        args = {{"id", pick(pins)}, {"status", chance(0.5) ? "done" : "open"}};
        break;
      case 10:
        if (pins.empty()) return;
        command = "update_pin_content";
        args = {{"id", pick(pins)}, {"content", text}, {"title", pick(kWords)}};
        break;
      case 11: {
        if (pins.size() < 2) return;
        std::vector<std::string> order = pins;
        std::shuffle(order.begin(), order.end(), rng_);
        command = "reorder_pins";
        args = {{"ids", order}};
        break;
      }
      case 12:
        // Rarer than a create, so that pins stay for the saves to meet.
        if (pins.empty() || !chance(0.4)) return;
        command = "delete_pin";
        args = {{"id", pick(pins)}};
        break;
      case 13:
        command = "create_lineage";
        args = {{"name", pick(kNames)}, {"mode", nullptr}, {"parentId", nullptr}};
        break;
      case 14:
        if (trails.empty()) return;
        command = "rename_lineage";
        args = {{"lineageId", pick(trails)}, {"newName", pick(kNames)}};
        break;
      case 15:
        if (trails.empty()) return;
        command = "set_lineage_parent";
        args = {{"lineageId", pick(trails)}, {"newParentId", chance(0.3) ? json(nullptr) : json(pick(trails))}};
        break;
      case 16:
        if (trails.size() < 2 || !chance(0.3)) return;
        command = "fold_lineage";
        args = {{"sourceId", pick(trails)}, {"targetId", pick(trails)}};
        break;
      case 17:
        if (trails.empty() || !chance(0.3)) return;
        command = "delete_lineage";
        args = {{"lineageId", pick(trails)}, {"targetLineageId", nullptr}};
        break;
      case 18:
        if (!page) return;
        command = "set_focus_lineage";
        args = {{"pageId", *page}, {"lineageId", trails.empty() || chance(0.2) ? json(nullptr) : json(pick(trails))}};
        break;
      case 20:
      case 21: {
        // An editor opens the page on its stored state, edits and saves.
        if (!page) return;
        const json stored = d.ask({{"page", *page}});
        if (!stored.contains("content_json")) return;
        const json made = yjs_->ask({{"edit",
                                      {{"state", stored["yjs_state"]},
                                       {"content", stored["content_json"]},
                                       {"client", ++yjs_client_},
                                       {"seed", rng_() % 2'000'000'000}}}});
        if (!made.contains("whole")) {
          ++figures_.refused["yjs edit: " + made.dump()];
          return;
        }
        command = "save_page_content";
        label = "save_page_content (yjs)";
        // Now and then only the part the edit added travels first, in a save
        // of its own; the whole state follows at once, and the row keeps it.
        if (made["diff"].is_string() && chance(0.3)) {
          const json part = {{"pageId", *page}, {"contentJson", made["content"]}, {"yjsState", bytes_of(made["diff"])}};
          ++figures_.calls["save_page_content (yjs part)"];
          json out = d.call(command, part);
          trace(d, "save_page_content (yjs part)", {{"args", part}, {"answer", out}});
          if (!out.contains("ok")) ++figures_.refused["yjs part: " + out.value("error", std::string())];
        }
        args = {{"pageId", *page}, {"contentJson", made["content"]}, {"yjsState", bytes_of(made["whole"])}};
        break;
      }
      case 19:
        command = "set_setting";
        // One device-local key among the synced ones: it must stay apart.
        args = {{"key", chance(0.2) ? std::string("ui_scale") : "cv_" + pick(kWords)}, {"value", text}};
        break;
    }
    if (label.empty()) label = command;
    ++figures_.calls[label];
    json out = d.call(command, args);
    trace(d, label, {{"args", args}, {"answer", out}});
    if (!out.contains("ok")) ++figures_.refused[command + ": " + out.value("error", std::string())];
  }

  testing_support::TempDir dir_;
  std::unique_ptr<relay_test::RelayProcess> relay_;
  std::unique_ptr<DeviceProc> yjs_;  // the editor's yjs; none without node
  uint32_t yjs_client_ = 1000;       // one client per editor opening
  uint64_t seed_ = 0, size_ = 0;
  std::mt19937_64 rng_;
  Figures figures_;
  std::string last_round_;  // what the last settling round saw
  uint64_t step_ = 0;
  std::ofstream trace_;
};

TEST_F(Converge, ThreeDevicesEndHoldingTheSameJournal) {
  SCOPED_TRACE("QUORVEL_SYNC_SEED=" + std::to_string(seed_) + " QUORVEL_SYNC_SIZE=" + std::to_string(size_));
  auto a = device("A");
  auto b = device("B");
  std::unique_ptr<DeviceProc> c;
  ASSERT_NO_FATAL_FAILURE(enrol(*a));
  ASSERT_NO_FATAL_FAILURE(enrol(*b));
  std::vector<DeviceProc*> devices = {a.get(), b.get()};
  const std::vector<int64_t> offsets = {-12 * kHour, 0, 12 * kHour};
  bool killed = false;

  for (uint64_t i = 0; i < size_; ++i) {
    if (!c && i >= size_ / 3) {
      // A quiet point, then C joins holding only its blank today page.
      ASSERT_TRUE(settle(devices, 40)) << "no quiet point before C joins\n" << last_round_;
      c = device("C");
      ASSERT_NO_FATAL_FAILURE(enrol(*c));
      devices.push_back(c.get());
    }
    step_ = i;
    DeviceProc& d = *pick(devices);
    if (chance(0.12)) {
      if (chance(0.3)) inject_fault(d);
      if (!killed && i >= size_ / 2 && &d == b.get()) {
        // Killed mid-tick and started again over the same directory.
        d.send({{"tick", true}});
        std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(5, 60)(rng_)));
        d.kill_now();
        d.start();
        killed = true;
        ++figures_.kills;
        trace(d, "killed mid-tick", nullptr);
      } else {
        tick(d);
      }
      relay_->clear_faults();
      continue;
    }
    if (chance(0.01)) {
      const int64_t offset = pick(offsets);
      d.ask({{"clock_offset_ms", offset}});
      ++figures_.calls["clock"];
      trace(d, "clock", offset);
      if (chance(0.5)) {
        ++figures_.calls["cleanup_orphan_pages"];
        trace(d, "cleanup_orphan_pages", d.call("cleanup_orphan_pages"));
      }
      continue;
    }
    random_edit(d);
  }

  // Faults off, every clock two days on, then ticks until quiet.
  step_ = size_;
  relay_->clear_faults();
  for (DeviceProc* d : devices) d->ask({{"clock_offset_ms", 48 * kHour}});
  bool quiet = settle(devices, 40);
  // A collection refused because the page was touched within the quiet
  // window here stays marked for a later replay: an hour on, it runs.
  if (quiet) {
    for (DeviceProc* d : devices) d->ask({{"clock_offset_ms", 49 * kHour}});
    quiet = settle(devices, 40);
  }

  std::string summary = "seed " + std::to_string(seed_) + ", " + std::to_string(size_) + " steps, ticks " +
                        std::to_string(figures_.ticks) + " (" + std::to_string(figures_.failed_ticks) +
                        " failed), settle rounds " + std::to_string(figures_.rounds) + ", kills " +
                        std::to_string(figures_.kills) + ", ops on the relay " + std::to_string(relay_end()) +
                        "\ncalls:";
  for (const auto& [k, n] : figures_.calls) summary += " " + k + "=" + std::to_string(n);
  summary += "\nfaults:";
  for (const auto& [k, n] : figures_.faults) summary += "\n  " + std::to_string(n) + "x " + k;
  summary += "\nrefused:";
  for (const auto& [k, n] : figures_.refused) summary += "\n  " + std::to_string(n) + "x " + k;
  std::printf("%s\n", summary.c_str());
  ASSERT_TRUE(quiet) << "devices did not settle\n" << last_round_;

  std::vector<json> dumps, statuses, stamps;
  for (DeviceProc* d : devices) {
    json s = d->ask({{"status", true}});
    EXPECT_EQ(s.value("merge_errors", -1), 0) << d->name() << ": " << s["merge_error_texts"].dump();
    // Nothing is held once the relay behaves: every op was taken in.
    EXPECT_EQ(s.value("held", -1), 0) << d->name();
    EXPECT_TRUE(s["last_error"].is_null()) << d->name() << ": " << s["last_error"].dump();
    statuses.push_back(s);
    json dump = d->ask({{"dump", true}}).at("dump");
    stamps.push_back(dump["stamps"]);
    dump.erase("stamps");
    read_yjs_states(dump);
    for (const auto& [id, page] : dump["pages"].items()) {
      if (!page["yjs_state"].is_object()) continue;
      EXPECT_FALSE(page["yjs_state"].value("pending", true))
          << d->name() << ": page " << id << " holds Yjs parts whose base never came: " << page["yjs_state"].dump();
    }
    dumps.push_back(dump);
  }
  for (std::size_t i = 1; i < devices.size(); ++i) {
    const std::string diff = first_difference(dumps[0], dumps[i], devices[0]->name(), devices[i]->name());
    EXPECT_TRUE(diff.empty()) << "seed " << seed_ << ", first difference: " << diff
                              << "\nsteps naming it (steps.log):" << history_of(diff);
  }
  // Clock stamps gate every later merge, so they must agree as well: the
  // clock of the write that stands on a field is the same everywhere. Kept
  // apart from the rows so a difference names the stamp and both clocks.
  for (std::size_t i = 1; i < devices.size(); ++i) {
    int mismatches = 0;
    std::string shown;
    const auto note = [&](const std::string& key, const json& here, const json& there) {
      if (++mismatches <= 3) shown += "\n  " + key + ": " + here.dump() + " / " + there.dump();
    };
    for (auto it = stamps[0].begin(); it != stamps[0].end(); ++it) {
      if (!stamps[i].contains(it.key())) {
        note(it.key(), it.value(), "only on " + devices[0]->name());
      } else if (stamps[i][it.key()] != it.value()) {
        note(it.key(), it.value(), stamps[i][it.key()]);
      }
    }
    for (auto it = stamps[i].begin(); it != stamps[i].end(); ++it)
      if (!stamps[0].contains(it.key())) note(it.key(), "only on " + devices[i]->name(), it.value());
    std::printf("stamp mismatches %s/%s: %d%s\n", devices[0]->name().c_str(), devices[i]->name().c_str(), mismatches,
                shown.c_str());
    EXPECT_EQ(mismatches, 0) << "seed " << seed_ << ", stamps of " << devices[0]->name() << " / "
                             << devices[i]->name() << ":" << shown << "\nsteps naming it (steps.log):"
                             << history_of(shown);
  }
  // A and B read the whole log; C every op above the snapshot it started from.
  EXPECT_EQ(statuses[0]["op_ids"], statuses[1]["op_ids"]);
  const std::set<std::string> all = statuses[0]["op_ids"];
  for (const auto& id : statuses[2]["op_ids"]) EXPECT_TRUE(all.count(id)) << "C holds an op A lacks: " << id;
  EXPECT_FALSE(dumps[0]["pages"].empty());
}

}  // namespace

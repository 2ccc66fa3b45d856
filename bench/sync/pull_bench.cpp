// bench_sync_pull: the pull pass bringing 10,000 operations into an empty
// journal, against the bare work every pull must do for them (open and
// verify each sealed operation, INSERT the row the pass stores and move the
// cursor, one transaction per operation), side by side in one run; then
// against the same work committing once per 100 operations (the pass's runs
// commit at most that many together), against what any pull that keeps the
// page index must leave besides (each run's pages written once, one
// full-text row per page; the pass's ratio to it, and its own to the least
// work per run, say how far 1.5x the latter is within reach), and the
// reference of the earlier figures (see `bare`).
// The operations are recorded through the real commands on a source
// journal and sealed by its upload pass: pages saved over and over as they
// are written (documents of 5 to 50 KB, half of the pages through the editor's
// CRDT with its whole state), pins hosted in them, trails, focus lines and
// settings. The relay is an in-process stand-in (the relay client's transport
// answered from memory), so the network is out of the figure. The pull of the
// first 2,000 of them over the loopback test relay (tests/relay) is printed
// after. Journals are in memory, or files with --disk. Goal: within 1.5x.
// The pass opens and checks each operation in the thread that fetched it,
// beside the merges of the operations before it; the references do all of
// it in one thread. Run under `taskset -c 0` for the ratio of the work alone.
//
// The stream is written once per size and read back from a file after
// (--cache DIR, by default quorvel-bench-pull/ in the temporary folder;
// --no-cache writes it afresh and keeps nothing).
//
// With --cpu each side is timed by the process's CPU time instead of the
// wall clock (under `taskset -c N`, a loaded machine then counts less).
//
// With --default-heap the allocator keeps its own settings (the programs
// set theirs at start, base::keep_freed_heap): to see how much of the ratio
// hangs on them.
//
// With --search, the journal one pull leaves is then searched through the
// search_pages command (typed queries, common and rare words, prefixes) and
// its time per query printed with the index's segment count: to set the
// index a pull leaves beside another build's.
//
//   bench_sync_pull [--rounds N] [--ops N] [--loopback-ops N] [--disk | --both] [--no-earlier]
//                   [--cache DIR | --no-cache] [--cpu] [--search] [--default-heap]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "base/clock.hpp"
#include "base/heap.hpp"
#include "app/platform.hpp"
#include "app/startup.hpp"
#include "command/dispatch.hpp"
#include "common/compare.hpp"
#include "op_log/backfill.hpp"
#include "relay/relay_process.hpp"
#include "store/open.hpp"
#include "store/search.hpp"
#include "sync/codec.hpp"
#include "sync_config/config.hpp"
#include "sync/epoch_store.hpp"
#include "sync/key_store.hpp"
#include "sync/envelope.hpp"
#include "sync/op_auth.hpp"
#include "engine/pass/passes.hpp"
#include "sync/wire/enroll.hpp"
#include "sync/wire/http.hpp"
#include "sync/wire/pull.hpp"
#include "sync/wire/upload.hpp"
#include "sync/yjs/update.hpp"
#include "sync/yjs/yjs.hpp"
#include "common/words.hpp"
#include "journal/page_search.hpp"
#include "testing/support.hpp"

namespace {

using json = nlohmann::json;
namespace http = sync::wire::http;
using sync::wire::pull::RemoteOp;

// A whole answer held in memory.
class MemResponse final : public http::Response {
 public:
  MemResponse(uint16_t status, std::string type, const std::string* body) : status_(status), body_(body) {
    headers_.push_back({"content-type", std::move(type)});
    headers_.push_back({"content-length", std::to_string(body_->size())});
  }
  uint16_t status() const override { return status_; }
  const std::vector<sync::wire::Header>& headers() const override { return headers_; }
  std::optional<uint64_t> content_length() const override { return body_->size(); }
  http::ReadResult read(uint8_t* out, std::size_t cap, http::Clock::time_point, const std::atomic<bool>*) override {
    const std::size_t n = std::min(cap, body_->size() - at_);
    if (n == 0) return {http::ReadResult::Kind::End, 0, {}};
    std::memcpy(out, body_->data() + at_, n);
    at_ += n;
    return {http::ReadResult::Kind::Data, n, {}};
  }

 private:
  uint16_t status_;
  const std::string* body_;
  std::vector<sync::wire::Header> headers_;
  std::size_t at_ = 0;
};

// What the relay holds for the account: the listing in relay order and
// every sealed blob by hash; it answers the two calls of a pull.
struct StandIn {
  std::vector<RemoteOp> ops;
  std::map<std::string, std::string> blobs;
  std::map<std::string, std::string> pages;  // query -> body, built on first ask
  std::mutex mu;
  std::string not_found = R"({"error":"not_found","message":"no such endpoint"})";

  std::string page(int64_t since, int64_t limit) {
    json list = json::array();
    std::size_t i = 0;
    while (i < ops.size() && ops[i].user_seq <= since) ++i;
    const std::size_t end = std::min(ops.size(), i + static_cast<std::size_t>(limit));
    for (std::size_t k = i; k < end; ++k) {
      const RemoteOp& o = ops[k];
      list.push_back({{"user_seq", o.user_seq}, {"blob_hash", o.blob_hash}, {"blob_size", o.blob_size},
                      {"doc_id_ct", o.doc_id_ct}, {"op_kind", o.op_kind}, {"stream_id", o.stream_id},
                      {"device_id", o.device_id}, {"created_at", o.created_at}, {"epoch", o.epoch}});
    }
    return json{{"ops", list}, {"has_more", end < ops.size()}}.dump();
  }

  std::map<std::string, json> announced;  // blob hash -> its op record
  std::string device_id;                  // the uploading device
  std::vector<std::unique_ptr<std::string>> replies;

  const std::string* keep(std::string body) {
    std::lock_guard lock(mu);
    replies.push_back(std::make_unique<std::string>(std::move(body)));
    return replies.back().get();
  }

  http::Transport transport() {
    return [this](const http::Request& req, const http::Options&)
               -> sync::Outcome<std::unique_ptr<http::Response>, std::string> {
      const std::string& url = req.url;
      const std::string body(req.body.begin(), req.body.end());
      if (req.method == "POST" && url.size() > 4 && url.compare(url.size() - 4, 4, "/ops") == 0) {
        json need = json::array(), ack = json::array();
        // Held for the loop: a range over a member of the temporary parse
        // result would read freed memory (and see no ops at all).
        const json posted = json::parse(body);
        for (const auto& op : posted.at("ops")) {
          const std::string h = op.at("blob_hash");
          if (blobs.count(h)) {
            for (const auto& o : ops)
              if (o.blob_hash == h) ack.push_back({{"blob_hash", h}, {"user_seq", o.user_seq}});
          } else {
            announced[h] = op;
            need.push_back(h);
          }
        }
        return std::unique_ptr<http::Response>(
            new MemResponse(200, "application/json", keep(json{{"need_upload", need}, {"ack", ack}}.dump())));
      }
      if (auto b = url.find("/blobs/"); b != std::string::npos && req.method == "PUT") {
        const std::string h = url.substr(b + 7);
        const json& m = announced.at(h);
        RemoteOp o;
        o.user_seq = static_cast<int64_t>(ops.size()) + 1;
        o.blob_hash = h;
        o.blob_size = static_cast<int64_t>(body.size());
        o.doc_id_ct = m.at("doc_id_ct");
        o.op_kind = m.at("op_kind");
        o.stream_id = m.at("stream_id");
        o.device_id = device_id;
        o.created_at = 1'700'000'000'000 + o.user_seq;
        o.epoch = m.at("epoch");
        ops.push_back(o);
        blobs[h] = body;
        return std::unique_ptr<http::Response>(
            new MemResponse(200, "application/json", keep(json{{"user_seq", o.user_seq}}.dump())));
      }
      if (auto b = url.find("/blobs/"); b != std::string::npos) {
        auto it = blobs.find(url.substr(b + 7));
        if (it == blobs.end()) return std::unique_ptr<http::Response>(new MemResponse(404, "application/json", &not_found));
        return std::unique_ptr<http::Response>(new MemResponse(200, "application/octet-stream", &it->second));
      }
      if (auto q = url.find("/ops?"); q != std::string::npos) {
        const std::string query = url.substr(q + 5);
        std::lock_guard lock(mu);
        auto it = pages.find(query);
        if (it == pages.end()) {
          int64_t since = 0, limit = 100;
          std::sscanf(query.c_str(), "since=%ld&limit=%ld", &since, &limit);
          it = pages.emplace(query, page(since, limit)).first;
        }
        return std::unique_ptr<http::Response>(new MemResponse(200, "application/json", &it->second));
      }
      return std::unique_ptr<http::Response>(new MemResponse(404, "application/json", &not_found));
    };
  }
};

struct Receiver {
  std::unique_ptr<testing_support::TempDir> folder;  // with --disk
  db::DbRef db;
  sync::config::SyncConfig cfg;
};

bool on_disk = false;

// An empty journal holding the account's keys and this device's, enrolled
// at `url`, sync enabled.
bool empty_journal(Receiver& r, const sync::keys::UserKeys& user, const sync::keys::DeviceKeys& device,
                   const std::string& url, const std::string& user_id) {
  if (on_disk) r.folder = std::make_unique<testing_support::TempDir>();
  auto db = on_disk ? db::init_db(r.folder->path(), std::nullopt) : db::init_placeholder();
  if (!db.ok()) return false;
  r.db = *db;
  auto g = r.db->lock();
  if (!g.ok()) return false;
  auto& c = g->conn();
  if (!sync::keys::persist_user_keys_raw(c, user).ok() || !sync::keys::persist_device_keys(c, device).ok() ||
      !sync::config::set_relay_url(c, url).ok() ||
      !sync::config::set_enrollment(c, user_id, device.device_id.to_string(), 1).ok() ||
      !sync::config::set_enabled(c, true).ok())
    return false;
  auto cfg = sync::config::load(c);
  if (!cfg.ok()) return false;
  r.cfg = *cfg;
  return true;
}

// Every op row's text (hashed: the payloads are large), in relay order, but
// the time it was applied.
std::vector<size_t> op_rows(db::Db& db) {
  auto g = db.lock();
  auto rows = g->conn().query_all<size_t>(
      "SELECT quote(op_id) || quote(op_kind) || quote(doc_id) || quote(doc_id_ct) || quote(stream_id) || "
      "quote(payload_blob) || quote(ciphertext) || quote(hlc_ts) || quote(device_id) || quote(state) || "
      "quote(user_seq) || quote(created_at) || quote(merge_error) FROM op_log ORDER BY user_seq",
      [](const sql::Row& r) -> base::Result<size_t> {
        QV_ASSIGN(std::string text, r.text(0));
        return std::hash<std::string>{}(text);
      });
  return rows.ok() ? *rows : std::vector<size_t>{};
}

int64_t count(db::Db& db, const char* q) {
  auto g = db.lock();
  auto v = g->conn().query_row(q, [](const sql::Row& r) { return r.i64(0); });
  return v.ok() ? *v : -1;
}

// ---- The source's writing ----

std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0) cp = c & 0x07, n = 4;
    else if (c >= 0xE0) cp = c & 0x0F, n = 3;
    else if (c >= 0xC0) cp = c & 0x1F, n = 2;
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// A page as it is written: its paragraphs drawn once, each save holding the
// first n of them, after the pin's node when the page hosts one.
json doc_of(const std::vector<std::string>& paras, size_t n, const std::string& pin) {
  json content = json::array();
  if (!pin.empty())
    content.push_back({{"type", "paragraph"},
                       {"attrs", {{"pinId", pin}}},
                       {"content", json::array({bench_words::text_node("pinned thought")})}});
  for (size_t k = 0; k < n; ++k)
    content.push_back({{"type", "paragraph"}, {"content", json::array({bench_words::text_node(paras[k])})}});
  return {{"type", "doc"}, {"content", content}};
}

// The editor's whole CRDT state of the same paragraphs, as one client wrote
// them in order: a paragraph element, its text, the text's string.
std::vector<uint8_t> yjs_state_of(const std::vector<std::string>& paras, size_t n, uint64_t client) {
  namespace y = sync::yjs;
  y::Pool pool;
  y::Update u;
  u.clients.push_back({client, {}});
  auto& out = u.clients.front().structs;
  uint64_t clock = 0, prev = 0;
  for (size_t k = 0; k < n; ++k) {
    y::Struct el;
    el.kind = y::StructKind::item;
    el.clock = clock;
    el.len = 1;
    el.content.kind = y::ContentKind::type;
    el.content.type_ref = y::kXmlElement;
    el.content.str = pool.add(u"paragraph");
    if (k == 0) {
      el.parent = y::ParentKind::root;
      el.parent_name = pool.add(u"prosemirror");
    } else {
      el.has_origin = true;
      el.origin = y::Id{client, prev};
    }
    out.push_back(el);
    y::Struct text;
    text.kind = y::StructKind::item;
    text.clock = clock + 1;
    text.len = 1;
    text.content.kind = y::ContentKind::type;
    text.content.type_ref = 6;  // XmlText
    text.parent = y::ParentKind::id;
    text.parent_id = y::Id{client, clock};
    out.push_back(text);
    const std::u16string chars = utf16(paras[k]);
    y::Struct str;
    str.kind = y::StructKind::item;
    str.clock = clock + 2;
    str.len = chars.size();
    str.content.kind = y::ContentKind::string;
    str.content.str = pool.add(chars);
    str.parent = y::ParentKind::id;
    str.parent_id = y::Id{client, clock + 1};
    out.push_back(str);
    prev = clock;
    clock += 2 + chars.size();
  }
  return y::encode_update(u, pool);
}

// ---- The stream kept between runs ----

// Writing the stream through the commands takes most of a run (minutes at
// 50,000 ops), so it is written once per recipe, seed and size and read
// back after: the account's phrase, the source device's keys, the relay's
// listing and blobs. Bump the version when the recipe or the commands'
// payloads change.
constexpr int kStreamVersion = 1;
constexpr uint64_t kSeed = 7;

struct Stream {
  sync::keys::UserKeys user;
  sync::keys::DeviceKeys device;
};

void put_i64(std::string& out, int64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void put_text(std::string& out, std::string_view t) {
  put_i64(out, static_cast<int64_t>(t.size()));
  out.append(t);
}

struct Reader {
  const std::string& in;
  size_t at = 0;
  bool ok = true;
  int64_t i64() {
    int64_t v = 0;
    if (at + sizeof v > in.size()) return ok = false, 0;
    std::memcpy(&v, in.data() + at, sizeof v);
    at += sizeof v;
    return v;
  }
  std::string text() {
    const int64_t n = i64();
    if (!ok || n < 0 || at + static_cast<size_t>(n) > in.size()) return ok = false, std::string();
    std::string t = in.substr(at, static_cast<size_t>(n));
    at += static_cast<size_t>(n);
    return t;
  }
};

bool save_stream(const std::filesystem::path& path, const StandIn& s, const std::string& phrase,
                 const sync::keys::DeviceKeys& device) {
  std::string out = "quorvel-pull-stream\n";
  put_text(out, phrase);
  const auto seed = device.sign.seed();
  put_text(out, std::string_view(reinterpret_cast<const char*>(seed.data()), 32));
  put_text(out, std::string_view(reinterpret_cast<const char*>(device.kex.data()), 32));
  put_text(out, device.device_id.to_string());
  put_i64(out, static_cast<int64_t>(s.ops.size()));
  for (const RemoteOp& o : s.ops) {
    put_i64(out, o.user_seq);
    put_text(out, o.blob_hash);
    put_i64(out, o.blob_size);
    put_text(out, o.doc_id_ct);
    put_text(out, o.op_kind);
    put_i64(out, o.stream_id);
    put_text(out, o.device_id);
    put_i64(out, o.created_at);
    put_i64(out, o.epoch);
    put_text(out, s.blobs.at(o.blob_hash));
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const auto part = std::filesystem::path(path.string() + ".part");
  std::FILE* f = std::fopen(part.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  if (std::fclose(f) != 0 || !written) return false;
  std::filesystem::rename(part, path, ec);
  return !ec;
}

std::optional<Stream> load_stream(const std::filesystem::path& path, StandIn& s) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string in;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) in.append(buf, n);
  std::fclose(f);
  const std::string magic = "quorvel-pull-stream\n";
  if (in.compare(0, magic.size(), magic) != 0) return std::nullopt;
  Reader r{in, magic.size()};
  auto phrase = sync::keys::read_phrase(r.text());
  const std::string seed = r.text(), kex = r.text();
  auto id = sync::codec::Uuid::parse(r.text());
  if (!r.ok || !phrase.ok() || seed.size() != 32 || kex.size() != 32 || !id.ok()) return std::nullopt;
  const auto bytes = [](const std::string& t) {
    return std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(t.data()), 32);
  };
  std::vector<RemoteOp> ops;
  std::map<std::string, std::string> blobs;
  for (int64_t n = r.i64(); r.ok && n > 0; --n) {
    RemoteOp o;
    o.user_seq = r.i64();
    o.blob_hash = r.text();
    o.blob_size = r.i64();
    o.doc_id_ct = r.text();
    o.op_kind = r.text();
    o.stream_id = static_cast<int32_t>(r.i64());
    o.device_id = r.text();
    o.created_at = r.i64();
    o.epoch = r.i64();
    blobs[o.blob_hash] = r.text();
    ops.push_back(std::move(o));
  }
  if (!r.ok || r.at != in.size()) return std::nullopt;
  s.ops = std::move(ops);
  s.blobs = std::move(blobs);
  return Stream{sync::keys::user_keys_from_phrase(*phrase),
                sync::keys::DeviceKeys{sync::SigningKey::from_seed(bytes(seed)), sync::SecretKey32(bytes(kex)), *id}};
}

}  // namespace

int main(int argc, char** argv) {
  // The pull runs inside the programs, which start with this heap setting;
  // --default-heap leaves the allocator as a bare harness finds it.
  bool default_heap = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--default-heap") == 0) default_heap = true;
  if (!default_heap) base::keep_freed_heap();
  int rounds = 5;
  int64_t want_ops = 10000, loopback_ops = 2000;
  bool with_earlier = true, both = false, cpu = false, search = false;
  std::filesystem::path cache_dir = std::filesystem::temp_directory_path() / "quorvel-bench-pull";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--disk") == 0) on_disk = true;
    if (std::strcmp(argv[i], "--no-earlier") == 0) with_earlier = false;
    if (std::strcmp(argv[i], "--both") == 0) both = true;
    if (std::strcmp(argv[i], "--no-cache") == 0) cache_dir.clear();
    if (std::strcmp(argv[i], "--cpu") == 0) cpu = true;
    if (std::strcmp(argv[i], "--search") == 0) search = true;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--ops") == 0) want_ops = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--loopback-ops") == 0) loopback_ops = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--cache") == 0) cache_dir = argv[i + 1];
  }
  const std::string user_id = "00000000-0000-4000-8000-0000000000aa";
  const std::string standin_url = "http://127.0.0.1:9";
  StandIn standin;
  http::set_transport_for_tests(standin.transport());
  const std::filesystem::path cache =
      cache_dir.empty() ? cache_dir
                        : cache_dir / ("stream-" + std::to_string(kStreamVersion) + "-" + std::to_string(kSeed) + "-" +
                                       std::to_string(want_ops) + ".bin");
  auto cached = cache.empty() ? std::nullopt : load_stream(cache, standin);
  if (cached) std::printf("source: read from %s\n", cache.c_str());
  const std::string user_phrase = cached ? std::string() : sync::keys::generate_seed_phrase().text();
  const sync::keys::UserKeys user =
      cached ? std::move(cached->user) : sync::keys::user_keys_from_phrase(*sync::keys::read_phrase(user_phrase));
  const sync::keys::DeviceKeys source_device = cached ? std::move(cached->device) : sync::keys::generate_device_keys();
  standin.device_id = source_device.device_id.to_string();
  if (!cached) {
    // The source device: the real start-up and commands over its own folder,
    // in memory-backed files where there are some (its fsyncs are no part of
    // the figure and would take most of the writing).
    std::filesystem::path source_root;
    {
      const std::string shm = "/dev/shm";
      std::string tmpl = (std::filesystem::exists(shm) ? shm : std::filesystem::temp_directory_path().string()) +
                         "/quorvel-pull-source-XXXXXX";
      if (!mkdtemp(tmpl.data())) return std::fprintf(stderr, "source folder\n"), 1;
      source_root = tmpl;
    }
    struct Remove {
      std::filesystem::path p;
      ~Remove() {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    } remove_source{source_root};
    ::setenv("XDG_DATA_HOME", source_root.c_str(), 1);
    app::StartupHooks hooks;
    hooks.retrieve_key = [](const std::filesystem::path&) { return std::optional<std::string>(); };
    hooks.start_backfill = [](db::DbRef, op_log::EngineRef) {};
    app::AppState state(app::fixed_platform(source_root / "source"));
    if (auto s = app::run_startup(state, hooks); !s.ok()) return std::fprintf(stderr, "start-up: %s\n", s.error().c_str()), 1;
    auto source = state.db.get();
    {
      auto g = source->lock();
      auto& c = g->conn();
      if (!sync::keys::persist_user_keys_raw(c, user).ok() || !sync::keys::persist_device_keys(c, source_device).ok() ||
          !sync::config::set_relay_url(c, standin_url).ok() ||
          !sync::config::set_enrollment(c, user_id, source_device.device_id.to_string(), 1).ok() ||
          !sync::config::set_enabled(c, true).ok())
        return std::fprintf(stderr, "source keys\n"), 1;
    }
    // Sealed by the real upload pass, into the stand-in, after each page's
    // writing: the ops are the same as when all are sent at the end (only a
    // page's own unsent saves give way to each other, and all of them are
    // written before the send), but the pass's pick of the oldest unsent ops
    // reads every unsent row, so a backlog of the whole stream would make
    // the writing quadratic.
    sync::config::SyncConfig source_cfg;
    {
      auto g = source->lock();
      source_cfg = *sync::config::load(g->conn());
    }
    const auto send_all = [&] {
      while (count(*source, "SELECT COUNT(*) FROM op_log WHERE state <> 'committed'") > 0) {
        auto up = sync::upload::run_pass(*source, source_cfg, user, source_device);
        if (!up.ok()) return std::fprintf(stderr, "upload: %s\n", up.error().display().c_str()), false;
        // A pass that commits nothing would be asked again for ever.
        if (up.value().acked + up.value().uploaded == 0)
          return std::fprintf(stderr, "upload: a pass of %lu ops committed none\n",
                              static_cast<unsigned long>(up.value().posted)),
                 false;
      }
      return true;
    };
    {
      command::Dispatcher dispatcher(app::command_table(), state, 2);
      auto call = [&](const std::string& name, const json& args) {
        auto a = dispatcher.dispatch(name, args.dump());
        if (!a.ok()) std::fprintf(stderr, "%s: %s\n", name.c_str(), a.error().c_str());
        return a.ok();
      };
      auto ask = [&](const std::string& name, const json& args) -> std::optional<json> {
        auto a = dispatcher.dispatch(name, args.dump());
        if (!a.ok()) {
          std::fprintf(stderr, "%s: %s\n", name.c_str(), a.error().c_str());
          return std::nullopt;
        }
        return json::parse(a->dump(), nullptr, false);
      };
      std::mt19937_64 rng(kSeed);
      bench_words::Words words(rng);
      std::optional<std::string> trail;
      for (int i = 0; count(*source, "SELECT COUNT(*) FROM op_log") < want_ops; ++i) {
        const std::string n = std::to_string(i);
        if (!call("create_new_page", {{"date", bench_words::date_text(i / 3)}})) return 1;
        std::string page;
        {
          auto g = source->lock();
          page = *g->conn().query_row("SELECT id FROM pages ORDER BY rowid DESC LIMIT 1",
                                      [](const sql::Row& r) { return r.text(0); });
        }
        if (i % 5 == 0) {
          auto made = ask("create_lineage", {{"name", "trail " + n}});
          if (!made || !made->contains("id")) return 1;
          trail = (*made)["id"].get<std::string>();
        }
        if (trail && i % 5 < 2 && !call("set_focus_lineage", {{"pageId", page}, {"lineageId", *trail}})) return 1;
        std::string pin;
        if (i % 3 == 0) {
          auto made = ask("create_pin", {{"sourcePageId", page}, {"objectType", "note"}, {"content", "pinned thought"},
                                         {"title", "thought " + n}});
          if (!made || !made->contains("id")) return 1;
          pin = (*made)["id"].get<std::string>();
        }
        // Written over six saves, 5 KB to 50 KB; odd pages through the CRDT.
        std::vector<std::string> paras;
        std::vector<size_t> at;  // document bytes after each paragraph
        size_t bytes = 0;
        while (bytes < 50'000) {
          paras.push_back(words.sentence(20 + static_cast<int>(rng() % 20)));
          bytes += paras.back().size() + 60;
          at.push_back(bytes);
        }
        for (int k = 0; k < 6; ++k) {
          const size_t goal = 5'000 + 9'000 * static_cast<size_t>(k);
          const size_t take = static_cast<size_t>(std::lower_bound(at.begin(), at.end(), goal) - at.begin()) + 1;
          json args = {{"pageId", page}, {"contentJson", doc_of(paras, std::min(take, paras.size()), pin).dump()}};
          if (i % 2 == 1) {
            const auto state = yjs_state_of(paras, std::min(take, paras.size()), 1000 + static_cast<uint64_t>(i));
            if (k == 0 && !sync::yjs::apply_update(std::nullopt, state).ok())
              return std::fprintf(stderr, "the page's CRDT state does not fold\n"), 1;
            args["yjsState"] = state;
          }
          if (!call("save_page_content", args)) return 1;
        }
        if (!call("update_what_matters_now", {{"pageId", page}, {"text", "focus " + n}})) return 1;
        if (!call("set_setting", {{"key", "bench_" + std::to_string(i % 40)}, {"value", n}})) return 1;
        if (!pin.empty() && i % 2 == 0 && !call("update_pin_status", {{"id", pin}, {"status", "closed"}})) return 1;
        if (!send_all()) return 1;
      }
    }
    if (!send_all()) return 1;
    std::printf("source: %zu ops recorded through commands and sealed by the upload pass\n", standin.ops.size());
    if (!cache.empty() && !save_stream(cache, standin, user_phrase, source_device))
      std::fprintf(stderr, "the stream could not be kept in %s\n", cache.c_str());
  }
  const int64_t n_ops = static_cast<int64_t>(standin.ops.size());
  const sync::keys::DeviceKeys device = sync::keys::generate_device_keys();

  // The bare work of storing the ops, in two forms. `Least`: what any pull
  // must do to store the rows this pass stores: check the bytes against
  // their name (BLAKE3), open, check each device's
  // vouching signature once (every op of a device carries the same one) and
  // each op's own, read the payload for the row's clock and document id,
  // INSERT, move the cursor. `Earlier`: the reference of the earlier
  // figures, which checks both signatures of every op and stores neither
  // clock nor document id (nor decodes doc_id_ct). `LeastPerRun`: the least
  // work committing once per 100 ops, as the pass's runs do at most: on disk
  // the per-op commit weighs on the floor alone.
  // `Leaves`: what any pull that keeps the page index must add to
  // `LeastPerRun`: per run, each page the run touched written once with its
  // last document of the run (a row of the same size: the document, and the
  // CRDT state when its save carries one), and at the end one full-text row
  // per page (delete and insert of its search text, extracted beforehand).
  // No merging: a lower bound.
  enum class Reference { Least, LeastPerRun, Earlier, Leaves };
  constexpr std::size_t kRefRunOps = 100;
  struct PageDoc {
    std::string id, doc;
    sync::Bytes state;
  };
  struct PageText {
    std::string id, content;
    std::optional<std::string> focus;
  };
  // Per run of kRefRunOps ops, the last document of each page it saved; the
  // search text of each page as the stream leaves it.
  std::vector<std::vector<PageDoc>> run_docs((standin.ops.size() + kRefRunOps - 1) / kRefRunOps);
  std::vector<PageText> page_texts;
  {
    Receiver keyed;
    if (!empty_journal(keyed, user, device, standin_url, user_id)) return 1;
    std::optional<sync::SecretKey32> key;
    {
      auto g = keyed.db->lock();
      auto content = sync::epoch::content_master_key_for_epoch(g->conn(), user, 0);
      if (!content.ok() || !*content) return std::fprintf(stderr, "the stream's content key\n"), 1;
      key = **content;
    }
    std::map<std::string, std::size_t> page_at;  // id -> index in page_texts
    for (std::size_t i = 0; i < standin.ops.size(); ++i) {
      const RemoteOp& op = standin.ops[i];
      if (op.op_kind != "page_blob" && op.op_kind != "page_yjs") continue;
      const std::string& blob = standin.blobs[op.blob_hash];
      auto opened = sync::op_auth::open_authored(*key, sync::Bytes(blob.begin(), blob.end()));
      if (!opened.ok()) return std::fprintf(stderr, "the stream's op %zu does not open\n", i), 1;
      const auto& payload = opened.value().payload;
      const json p = json::parse(payload.begin(), payload.end(), nullptr, false);
      if (!p.is_object() || !p.contains("page_id") || !p.contains("fields")) continue;
      const std::string id = p["page_id"];
      const json& fields = p["fields"];
      auto [at, added] = page_at.emplace(id, page_texts.size());
      if (added) page_texts.push_back({id, "", std::nullopt});
      if (fields.contains("text") && p.value("op", "") == "update_what_matters_now")
        page_texts[at->second].focus = fields["text"].get<std::string>();
      if (!fields.contains("content_json") || !fields["content_json"].is_string()) continue;
      PageDoc d{id, fields["content_json"].get<std::string>(), {}};
      if (fields.contains("update") && fields["update"].is_string()) {
        auto state = sync::codec::base64_decode(fields["update"].get<std::string>());
        if (state.ok()) d.state = std::move(*state);
      }
      page_texts[at->second].content = d.doc;
      auto& run = run_docs[i / kRefRunOps];
      auto same = std::find_if(run.begin(), run.end(), [&](const PageDoc& x) { return x.id == id; });
      if (same == run.end())
        run.push_back(std::move(d));
      else
        *same = std::move(d);
    }
    for (PageText& t : page_texts) t.content = search::document_search_text(t.content);
  }
  // The full-text rows as text, hashed, in page order: the pass's and the
  // reference's are compared.
  const auto fts_rows = [](db::Db& db) {
    auto g = db.lock();
    auto rows = g->conn().query_all<size_t>(
        "SELECT quote(page_id) || quote(content) || quote(what_matters_now) FROM pages_fts ORDER BY page_id",
        [](const sql::Row& r) -> base::Result<size_t> {
          QV_ASSIGN(std::string text, r.text(0));
          return std::hash<std::string>{}(text);
        });
    return rows.ok() ? *rows : std::vector<size_t>{};
  };
  const auto bare = [&](Receiver& r, Reference kind) {
    auto g = r.db->lock();
    auto& c = g->conn();
    auto content = sync::epoch::content_master_key_for_epoch(c, user, 0);
    auto sign = sync::epoch::user_sign_priv_for_epoch(c, user, 0);
    if (!content.ok() || !*content || !sign.ok() || !*sign) return false;
    const auto pub = (*sign)->public_key();
    std::set<std::array<uint8_t, 96>> seen;
    const auto vouched = [&](const sync::op_auth::OpAuthor& a) {
      if (kind == Reference::Earlier) return sync::op_auth::user_vouches(a, pub);
      std::array<uint8_t, 96> k;
      std::copy(a.asig.begin(), a.asig.end(), std::copy(a.apk.begin(), a.apk.end(), k.begin()));
      if (seen.count(k)) return true;
      if (!sync::op_auth::user_vouches(a, pub)) return false;
      seen.insert(k);
      return true;
    };
    auto insert = c.prepare(
        "INSERT OR IGNORE INTO op_log (op_id, op_kind, doc_id, doc_id_ct, stream_id, payload_blob, ciphertext, hlc_ts, "
        "device_id, state, user_seq, applied_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'received', ?, ?, ?)");
    if (!insert.ok()) return false;
    const bool leaves = kind == Reference::Leaves;
    if (leaves && !c.exec("CREATE TABLE IF NOT EXISTS bench_page_docs (id TEXT PRIMARY KEY, content_json TEXT, "
                          "yjs_state BLOB)")
                       .ok())
      return false;
    std::optional<sql::Statement> put_doc;
    if (leaves) {
      auto prepared = c.prepare("INSERT OR REPLACE INTO bench_page_docs (id, content_json, yjs_state) VALUES (?, ?, ?)");
      if (!prepared.ok()) return false;
      put_doc.emplace(std::move(*prepared));
    }
    // The run's pages, once each, before its commit.
    const auto put_docs = [&](std::size_t run) {
      for (const PageDoc& d : run_docs[run]) {
        const std::optional<sync::Bytes> state = d.state.empty() ? std::nullopt : std::optional(d.state);
        if (!put_doc->bind_all(d.id, d.doc, state).ok() || !put_doc->step().ok() || !put_doc->reset().ok())
          return false;
      }
      return true;
    };
    std::size_t at = 0;  // the op's index
    int in_run = 0;  // ops in the open transaction
    for (const RemoteOp& op : standin.ops) {
      const std::string& blob = standin.blobs[op.blob_hash];
      const sync::Bytes sealed(blob.begin(), blob.end());
      const bool least = kind != Reference::Earlier;
      if (least && sync::envelope::blob_hash_hex(sealed) != op.blob_hash) return false;
      auto opened = sync::op_auth::open_authored(**content, sealed);
      if (!opened.ok() || !opened.value().author) return false;
      const auto& o = opened.value();
      if (!vouched(*o.author) || !sync::op_auth::author_signed(o.op_id, *o.author, o.payload)) return false;
      sync::codec::Uuid id;
      id.bytes = o.op_id;
      std::optional<std::string> doc_id;
      int64_t hlc = 0, now = 0;
      base::Status bound;
      if (least) {
        now = base::now_ms();
        auto read = base::parse_json(
            std::string_view(reinterpret_cast<const char*>(o.payload.data()), o.payload.size()));
        if (!read.ok()) return false;
        hlc = sync::pull::sane_hlc_of(*read, now, op.user_seq);
        doc_id = op_log::doc_id_of(op.op_kind, *read);
        auto ct = sync::codec::base64_decode(op.doc_id_ct);
        bound = insert->bind_all(id.to_string(), op.op_kind, doc_id, ct.ok() ? *ct : sync::Bytes{},
                                 static_cast<int64_t>(op.stream_id), o.payload, sealed, hlc, op.device_id,
                                 op.user_seq, now, op.created_at);
      } else {
        bound = insert->bind_all(id.to_string(), op.op_kind, doc_id, op.doc_id_ct, static_cast<int64_t>(op.stream_id),
                                 o.payload, sealed, hlc, op.device_id, op.user_seq, now, op.created_at);
      }
      const bool per_run = kind == Reference::LeastPerRun || leaves;
      if (!bound.ok() || (in_run == 0 && !c.exec("BEGIN").ok())) return false;
      if (!insert->step().ok() || !insert->reset().ok()) return false;
      if (!sync::config::set_last_seen_user_seq(c, op.user_seq).ok()) return false;
      ++at;
      if (++in_run == (per_run ? static_cast<int>(kRefRunOps) : 1)) {
        if (leaves && !put_docs((at - 1) / kRefRunOps)) return false;
        if (!c.exec("COMMIT").ok()) return false;
        in_run = 0;
      }
    }
    if (in_run > 0 && leaves && !put_docs((at - 1) / kRefRunOps)) return false;
    if (in_run > 0 && !c.exec("COMMIT").ok()) return false;
    if (!leaves) return true;
    // One full-text row per page, in a transaction of its own: the deletes
    // first, since each opens a statement savepoint, which has the index
    // write out the rows it holds pending.
    if (!c.exec("BEGIN").ok()) return false;
    for (const PageText& t : page_texts)
      if (!c.execute(search::kDeletePageRows, t.id).ok()) return false;
    for (const PageText& t : page_texts) {
      if (t.content.empty() && (!t.focus || t.focus->empty())) continue;
      if (!c.execute("INSERT INTO pages_fts (page_id, content, what_matters_now) VALUES (?, ?, ?)", t.id, t.content,
                     t.focus)
               .ok())
        return false;
    }
    return c.exec("COMMIT").ok();
  };

  // The journal one pull leaves, searched: each query's hits are printed so
  // that two builds' answers can be set side by side.
  const auto search_after_pull = [&] {
    Receiver r;
    op_log::OpLogEngine engine{op_log::HlcGenerator()};
    if (!empty_journal(r, user, device, standin_url, user_id)) return false;
    auto p = sync::pull::run_pass(*r.db, r.cfg, user, device, {}, &engine);
    if (!p.ok()) return false;
    const char* queries[] = {"coffee", "meeting plan", "café", "the walk", "garden fri", "ka", "lomi", "trowex",
                             "привет", "tomorrow decision", "zu", "remember the"};
    std::string hits;
    for (const char* q : queries) {
      auto found = commands::search_pages(*r.db, q);
      if (!found.ok()) return false;
      hits += " " + std::to_string(found->size());
    }
    std::vector<double> per_query;
    for (int round = 0; round < 7; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int k = 0; k < 3; ++k)
        for (const char* q : queries)
          if (!commands::search_pages(*r.db, q).ok()) return false;
      per_query.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
                          (3.0 * static_cast<double>(std::size(queries))));
    }
    std::sort(per_query.begin(), per_query.end());
    int64_t segments = -1;
    {
      auto g = r.db->lock();
      auto n = g->conn().query_row("SELECT COUNT(DISTINCT segid) FROM pages_fts_idx",
                                   [](const sql::Row& row) { return row.i64(0); });
      if (n.ok()) segments = *n;
    }
    std::printf("search_pages after the pull: %.3f ms per query median, %.3f min; %ld index segments; hits%s\n",
                per_query[per_query.size() / 2], per_query.front(), static_cast<long>(segments), hits.c_str());
    return true;
  };

  // In memory, on disk, or both (--both) from the one source.
  std::vector<bool> modes = {on_disk};
  double in_process_ms = 0;  // ours, per pull, in the last mode
  if (both) modes = {false, true};
  for (const bool disk : modes) {
    on_disk = disk;
    bool checked = false;
    {
      const char* q = "SELECT COUNT(*) FROM op_log WHERE state = 'received'";
      const char* q2 = "SELECT last_seen_user_seq FROM sync_state";
      int64_t cursor = -1;
      {
        Receiver a, b, c, l;
        op_log::OpLogEngine engine{op_log::HlcGenerator()};
        for (Receiver* r : {&a, &b, &c, &l})
          if (!empty_journal(*r, user, device, standin_url, user_id)) return 1;
        auto p = sync::pull::run_pass(*a.db, a.cfg, user, device, {}, &engine);
        const bool bare_ok = bare(b, Reference::Least) && bare(c, Reference::LeastPerRun) && bare(l, Reference::Leaves);
        // The least references store the very rows of the pass (but the time
        // they were applied), and the one of what a pull leaves its full-text
        // rows too.
        const auto rows = op_rows(*a.db);
        bool same_rows = rows == op_rows(*b.db) && rows == op_rows(*c.db) && rows == op_rows(*l.db);
        const bool same_index = fts_rows(*a.db) == fts_rows(*l.db) &&
                                count(*l.db, "SELECT COUNT(*) FROM bench_page_docs") ==
                                    count(*a.db, "SELECT COUNT(*) FROM pages WHERE content_json <> ''");
        if (!same_index) std::fprintf(stderr, "the reference of what a pull leaves indexed other text than the pass\n");
        if (!same_rows) std::fprintf(stderr, "the least reference stored other rows than the pass\n");
        same_rows = same_rows && same_index;
        cursor = count(*a.db, q2);
        checked = p.ok() && bare_ok && same_rows && static_cast<int64_t>(p.value().received) == n_ops &&
                  count(*a.db, q) == n_ops && count(*b.db, q) == n_ops && cursor == count(*b.db, q2) &&
                  cursor == count(*c.db, q2) &&
                  count(*a.db, "SELECT COUNT(*) FROM op_log WHERE merge_error IS NOT NULL") == 0 &&
                  count(*a.db, "SELECT COUNT(*) FROM pages") > 0;
        if (!p.ok()) std::fprintf(stderr, "pull: %s\n", p.error().display().c_str());
      }
      if (with_earlier) {
        Receiver e;
        checked = checked && empty_journal(e, user, device, standin_url, user_id) && bare(e, Reference::Earlier) &&
                  count(*e.db, q) == n_ops && count(*e.db, q2) == cursor;
      }
    }

    const auto ours = [&] {
      Receiver r;
      op_log::OpLogEngine engine{op_log::HlcGenerator()};
      if (!empty_journal(r, user, device, standin_url, user_id)) return false;
      auto p = sync::pull::run_pass(*r.db, r.cfg, user, device, {}, &engine);
      return p.ok() && static_cast<int64_t>(p.value().received) == n_ops;
    };
    const auto ref = [&](Reference kind) {
      return [&, kind] {
        Receiver r;
        return empty_journal(r, user, device, standin_url, user_id) && bare(r, kind);
      };
    };
    bench_compare::print_header();
    const std::string journal = std::to_string(n_ops) + (on_disk ? " ops, on disk" : " ops, in memory");
    const auto timed = [&](auto&& a, auto&& b) {
      if (!cpu) return bench_compare::compare(rounds, 1, 1, a, b);
      const auto cpu_timer = [](int n, auto& f, double& ms) {
        const auto now = [] {
          timespec t{};
          clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
          return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
        };
        const double t0 = now();
        for (int i = 0; i < n; ++i)
          if (!f()) return false;
        ms = (now() - t0) / n;
        return true;
      };
      return bench_compare::compare_timed(cpu_timer, rounds, 1, 1, a, b);
    };
    const auto f = timed(ours, ref(Reference::Least));
    bench_compare::print_row("pull pass into an empty journal", "open+vouch once+verify+INSERT, tx/op", journal, f,
                             checked);
    const auto per_run = timed(ours, ref(Reference::LeastPerRun));
    bench_compare::print_row("  the same, against the least work per run", "open+vouch once+verify+INSERT, tx/100",
                             journal, per_run, checked);
    const auto leaves = timed(ours, ref(Reference::Leaves));
    bench_compare::print_row("  the same, against what a pull leaves", "per run + page rows/run + fts row/page",
                             journal, leaves, checked);
    const auto leaves_floor = timed(ref(Reference::Leaves), ref(Reference::LeastPerRun));
    bench_compare::print_row("  what a pull leaves, against the least/run", "open+vouch once+verify+INSERT, tx/100",
                             journal, leaves_floor, checked);
    bench_compare::Figures earlier;
    earlier.ok = true;
    if (with_earlier) {
      earlier = timed(ours, ref(Reference::Earlier));
      bench_compare::print_row("  the same, against the earlier reference", "open+2 verifies+bare INSERT, tx/op",
                               journal, earlier, checked);
    }
    if (!f.ok || !per_run.ok || !leaves.ok || !leaves_floor.ok || !earlier.ok || !checked) return 1;
    in_process_ms = f.ours_ms;
    std::printf("goal <= 1.50x: %s (ours %.3f ms per op, the least reference %.3f)\n",
                f.ratio_median <= 1.5 ? "met" : "missed", f.ours_ms / static_cast<double>(n_ops),
                f.ref_ms / static_cast<double>(n_ops));
    if (search && !search_after_pull()) return 1;
  }
  http::set_transport_for_tests({});
  if (loopback_ops <= 0) return 0;

  // The same pull over the loopback test relay, for the first
  // `loopback_ops` operations (the relay takes its time storing them).
  relay_test::RelayProcess relay;
  const std::string url = relay.base_url();
  auto enrolled = sync::wire::enroll::self_enroll(url, user, source_device, "source");
  if (!enrolled.ok() || !sync::wire::enroll::self_enroll(url, user, device, "receiver").ok()) return 1;
  const std::string relay_user = enrolled.value().user_id;
  const std::size_t take = std::min<std::size_t>(standin.ops.size(), static_cast<std::size_t>(loopback_ops));
  for (std::size_t i = 0; i < take; i += 50) {
    std::vector<sync::wire::upload::OpMetadata> batch;
    for (std::size_t k = i; k < std::min(take, i + 50); ++k) {
      const RemoteOp& o = standin.ops[k];
      batch.push_back({o.blob_hash, static_cast<uint64_t>(o.blob_size), o.doc_id_ct, o.op_kind, o.stream_id, o.epoch});
    }
    if (!sync::wire::upload::post_ops(url, source_device, relay_user, batch).ok()) return 1;
    for (const auto& m : batch) {
      const std::string& b = standin.blobs[m.blob_hash];
      if (!sync::wire::upload::put_blob(url, source_device, relay_user, m.blob_hash, sync::Bytes(b.begin(), b.end())).ok())
        return 1;
    }
  }
  Receiver r;
  if (!empty_journal(r, user, device, url, relay_user)) return 1;
  op_log::OpLogEngine engine{op_log::HlcGenerator()};
  const auto t0 = std::chrono::steady_clock::now();
  auto p = sync::pull::run_pass(*r.db, r.cfg, user, device, {}, &engine);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!p.ok()) return std::fprintf(stderr, "loopback pull: %s\n", p.error().display().c_str()), 1;
  std::printf("pull over the loopback test relay: %ld ops in %.2f s (%.3f ms per op; in-process %.3f ms per op)\n",
              static_cast<long>(p.value().received), secs, 1000 * secs / static_cast<double>(take),
              in_process_ms / static_cast<double>(n_ops));
  return 0;
}

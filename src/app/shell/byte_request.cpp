// The byte calls under way, and each request's body read off its stream:
// the head line, then the bytes straight into their call's buffers.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "app/desktop/bridge.hpp"
#include "app/shell/internal.hpp"
#include "attachments/commands.hpp"
#include "base/log.hpp"

namespace shell {
namespace {

auto byte_log() { return base::log::get("quorvel_lib::shell"); }

}  // namespace

// Writes one argument's bytes to its incoming blob on a thread of its own as
// their pieces land, so that the hashing, the writing and most of the flush
// are done by the time the last piece is in. A failed write only gives up
// the blob: the command then writes the bytes itself.
class ByteCalls::Writer {
 public:
  // The argument is the call's bytes [from, from + size), held at `data`.
  Writer(std::unique_ptr<attachments::store::IncomingBlob> blob, uint64_t from, uint64_t size, const uint8_t* data)
      : blob_(std::move(blob)), from_(from), size_(size), data_(data), thread_([this] { run(); }) {}

  // Waits for a write under way; the blob goes with it unless taken.
  ~Writer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  // The call's bytes [lo, hi) are in: hands over what of them is this argument's.
  void landed(uint64_t lo, uint64_t hi) {
    lo = std::max(lo, from_);
    hi = std::min(hi, from_ + size_);
    if (lo >= hi) return;
    {
      std::lock_guard lk(mu_);
      todo_.emplace_back(lo - from_, hi - from_);
    }
    cv_.notify_one();
  }

  // After the last piece: `done` runs on the main thread once the blob is
  // flushed, or has failed.
  void close(std::function<void()> done) {
    {
      std::lock_guard lk(mu_);
      done_ = std::move(done);
      closing_ = true;
    }
    cv_.notify_one();
  }

  // Once closed: the flushed blob, none when it failed.
  std::unique_ptr<attachments::store::IncomingBlob> take() {
    std::lock_guard lk(mu_);
    return ok_ ? std::move(blob_) : nullptr;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !todo_.empty() || closing_; });
      if (stop_) return;
      if (!todo_.empty()) {
        const auto [lo, hi] = todo_.front();
        todo_.pop_front();
        if (!ok_) continue;
        lk.unlock();
        auto written = blob_->append({data_ + lo, static_cast<size_t>(hi - lo)});
        lk.lock();
        if (!written.ok()) fail(written.error());
        continue;
      }
      if (ok_) {
        lk.unlock();
        auto finished = blob_->finish();
        lk.lock();
        if (!finished.ok()) fail(finished.error());
      }
      on_main(std::move(done_));
      return;
    }
  }

  void fail(const std::string& why) {
    if (ok_) byte_log()->warn("byte call: the incoming blob failed, the command writes it: {}", why);
    ok_ = false;
  }

  std::unique_ptr<attachments::store::IncomingBlob> blob_;
  const uint64_t from_;
  const uint64_t size_;
  const uint8_t* const data_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, uint64_t>> todo_;  // ranges of the argument, under mu_
  std::function<void()> done_;
  bool closing_ = false;
  bool stop_ = false;
  bool ok_ = true;
  std::thread thread_;  // last: it starts once the rest is made
};

struct ByteCalls::Call {
  desktop::BinaryHead head;
  std::vector<std::pair<std::string, app::Bytes>> args;
  // After the buffers they read from: they stop before those are freed.
  std::vector<std::unique_ptr<Writer>> writers;
  uint64_t received = 0;
  uint64_t order = 0;
  bool busy = false;  // a request is reading into it
};

struct ByteCalls::Reading {
  ByteCalls* owner;
  GInputStream* in;
  std::function<void(base::Result<std::optional<ByteRequest>>)> done;
  std::shared_ptr<Call> call;
  // The head is read in blocks; what of the bytes came with its last block
  // is copied over, the rest read straight into the call's buffers.
  std::string head;
  size_t scanned = 0;
  uint8_t probe = 0;
  uint64_t first = 0;  // where this request's bytes begin in the call
  size_t closing = 0;  // writers still flushing

  static constexpr size_t kBlock = 64 * 1024;

  ~Reading() { g_object_unref(in); }

  // Ends the call too: a request that went wrong leaves its bytes unknown.
  static void fail(Reading* r, std::string why) {
    if (r->call) r->drop();
    auto done = std::move(r->done);
    delete r;
    done(base::Err{std::move(why)});
  }

  void drop() {
    auto it = owner->calls_.find(call->head.call);
    if (it != owner->calls_.end() && it->second == call) owner->calls_.erase(it);
  }

  static void finish(Reading* r) {
    Call& c = *r->call;
    for (auto& w : c.writers) w->landed(r->first, c.received);
    if (c.received != c.head.total) {
      c.busy = false;
      auto done = std::move(r->done);
      delete r;
      return done(std::optional<ByteRequest>());
    }
    // Whole: no later request can reach it, while its writers flush.
    r->drop();
    if (c.writers.empty()) return deliver(r);
    r->closing = c.writers.size();
    for (auto& w : c.writers)
      w->close([r] {
        if (--r->closing == 0) deliver(r);
      });
  }

  static void deliver(Reading* r) {
    Call& c = *r->call;
    ByteRequest whole{std::move(c.head.cmd), std::move(c.head.args), std::move(c.args), {}};
    for (auto& w : c.writers)
      if (auto blob = w->take()) whole.staged.push_back(std::move(blob));
    auto done = std::move(r->done);
    delete r;
    done(std::optional<ByteRequest>(std::move(whole)));
  }

  static void on_probe(GObject* source, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Reading*>(data);
    GError* err = nullptr;
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &err);
    g_clear_error(&err);
    if (n < 0) return fail(r, "byte arguments cut short");
    if (n > 0) return fail(r, "more bytes came than the byte arguments declare");
    finish(r);
  }

  static void on_bytes(GObject* source, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Reading*>(data);
    GError* err = nullptr;
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &err);
    g_clear_error(&err);
    if (n < 0) return fail(r, "byte arguments cut short");
    if (n == 0) return finish(r);  // the rest comes in later requests
    r->call->received += static_cast<uint64_t>(n);
    read_on(r);
  }

  static void read_on(Reading* r) {
    Call& c = *r->call;
    if (c.received == c.head.total) {
      // This request's bytes must end where the call's do.
      g_input_stream_read_async(r->in, &r->probe, 1, G_PRIORITY_DEFAULT, nullptr, on_probe, r);
      return;
    }
    uint64_t at = c.received;
    for (auto& [key, bytes] : c.args) {
      if (at < bytes.size()) {
        g_input_stream_read_async(r->in, bytes.data() + at, bytes.size() - at, G_PRIORITY_DEFAULT,
                                  nullptr, on_bytes, r);
        return;
      }
      at -= bytes.size();
    }
  }

  static void read_head(Reading* r) {
    const size_t had = r->head.size();
    r->head.resize(had + kBlock);
    g_input_stream_read_async(r->in, r->head.data() + had, kBlock, G_PRIORITY_DEFAULT, nullptr, on_head_block, r);
  }

  static void on_head_block(GObject* source, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Reading*>(data);
    GError* err = nullptr;
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &err);
    g_clear_error(&err);
    r->head.resize(r->head.size() - kBlock + static_cast<size_t>(std::max<gssize>(n, 0)));
    const size_t nl = r->head.find('\n', r->scanned);
    if (nl == std::string::npos) {
      if (n <= 0) return fail(r, "byte arguments cut short");
      r->scanned = r->head.size();
      return read_head(r);
    }
    std::string rest = r->head.substr(nl + 1);
    r->head.resize(nl);
    take_head(r, rest);
  }

  static void take_head(Reading* r, const std::string& rest) {
    auto head = desktop::parse_binary_head(r->head);
    if (!head.ok()) return fail(r, head.error());
    auto& calls = r->owner->calls_;
    auto found = calls.find(head->call);
    if (head->start) {
      if (found != calls.end()) return fail(r, "a byte call of that id is under way");
      // Refused before a buffer is made for them.
      if (head->total > r->owner->max_bytes_) return fail(r, attachments::cap_message(head->total));
      if (calls.size() >= r->owner->max_open_) {
        auto oldest = calls.begin();
        for (auto it = calls.begin(); it != calls.end(); ++it)
          if (it->second->order < oldest->second->order) oldest = it;
        calls.erase(oldest);
      }
      auto call = std::make_shared<Call>();
      call->order = r->owner->started_++;
      call->args.reserve(head->bin.size());
      uint64_t from = 0;
      for (const auto& [key, size] : head->bin) {
        call->args.emplace_back(key, app::Bytes(size));
        if (r->owner->stage_ && size > 0) {
          if (auto blob = r->owner->stage_(head->cmd, key, size))
            call->writers.push_back(
                std::make_unique<Writer>(std::move(blob), from, size, call->args.back().second.data()));
        }
        from += size;
      }
      call->head = std::move(head).value();
      calls.emplace(call->head.call, call);
      r->call = std::move(call);
    } else {
      if (found == calls.end()) return fail(r, "no byte call of that id is under way");
      if (found->second->busy) return fail(r, "the bytes of a byte call came out of order");
      r->call = found->second;
      if (head->at != r->call->received) return fail(r, "the bytes of a byte call came out of order");
    }
    r->call->busy = true;
    r->first = r->call->received;
    // The bytes that came with the head's block.
    Call& c = *r->call;
    if (rest.size() > c.head.total - c.received) return fail(r, "more bytes came than the byte arguments declare");
    size_t from = 0;
    uint64_t at = c.received;
    for (auto& [key, bytes] : c.args) {
      if (from == rest.size()) break;
      if (at >= bytes.size()) {
        at -= bytes.size();
        continue;
      }
      const size_t n = std::min<size_t>(bytes.size() - at, rest.size() - from);
      std::memcpy(bytes.data() + at, rest.data() + from, n);
      from += n;
      at = 0;
    }
    c.received += rest.size();
    read_on(r);
  }
};

void ByteCalls::read(GInputStream* body, std::function<void(base::Result<std::optional<ByteRequest>>)> done) {
  auto* r = new Reading{this, G_INPUT_STREAM(g_object_ref(body)), std::move(done), nullptr, {}, 0, 0, 0, 0};
  Reading::read_head(r);
}

}  // namespace shell

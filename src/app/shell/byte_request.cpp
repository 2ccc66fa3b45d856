// The byte calls under way, and each request's body read off its stream:
// the head line, then the bytes straight into their call's buffers; and a
// whole call sent as a form body.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "app/desktop/bridge.hpp"
#include "app/shell/internal.hpp"
#include "attachments/commands.hpp"

namespace shell {

struct ByteCalls::Call {
  desktop::BinaryHead head;
  std::vector<std::pair<std::string, command::Bytes>> args;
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
    auto done = std::move(r->done);
    std::optional<ByteRequest> whole;
    r->call->busy = false;
    if (r->call->received == r->call->head.total) {
      r->drop();
      whole = ByteRequest{std::move(r->call->head.cmd), std::move(r->call->head.args), std::move(r->call->args)};
    }
    delete r;
    done(std::move(whole));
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
      for (const auto& [key, size] : head->bin) call->args.emplace_back(key, command::Bytes(size));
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

namespace {

constexpr std::string_view kCutShort = "byte arguments cut short";
constexpr std::string_view kTooLong = "more bytes came than the byte arguments declare";

// A body stream read blocking: what was read ahead of the caller, then the
// stream itself.
class FormReader {
 public:
  explicit FormReader(GInputStream* in) : in_(in) {}

  // The next bytes must be `want`.
  base::Result<void> expect(std::string_view want) {
    if (!fill(want.size())) return base::Err{std::string(kCutShort)};
    if (std::string_view(ahead_).substr(pos_, want.size()) != want) return base::Err{std::string(kTooLong)};
    pos_ += want.size();
    return {};
  }

  // Skips past the next `end`, which must come within `max` bytes.
  base::Result<void> skip_past(std::string_view end, size_t max) {
    // Searched from `seen` past pos_, which a read ahead leaves where it is.
    for (size_t seen = 0;;) {
      const size_t at = ahead_.find(end, pos_ + seen);
      if (at != std::string::npos && at + end.size() - pos_ <= max) {
        pos_ = at + end.size();
        return {};
      }
      const size_t held = ahead_.size() - pos_;
      if (held > max) return base::Err{std::string(kTooLong)};
      seen = held - std::min(held, end.size() - 1);
      if (!more()) return base::Err{std::string(kCutShort)};
    }
  }

  // The next `n` bytes, into `out`: those read ahead, the rest straight off
  // the stream in one read.
  base::Result<void> take(uint8_t* out, size_t n) {
    const size_t had = std::min(n, ahead_.size() - pos_);
    std::memcpy(out, ahead_.data() + pos_, had);
    pos_ += had;
    if (had == n) return {};
    gsize got = 0;
    GError* err = nullptr;
    const bool ok = g_input_stream_read_all(in_, out + had, n - had, &got, nullptr, &err);
    g_clear_error(&err);
    if (!ok || got != n - had) return base::Err{std::string(kCutShort)};
    return {};
  }

  // Nothing may follow.
  base::Result<void> at_end() {
    if (pos_ < ahead_.size()) return base::Err{std::string(kTooLong)};
    uint8_t probe = 0;
    GError* err = nullptr;
    const gssize n = g_input_stream_read(in_, &probe, 1, nullptr, &err);
    g_clear_error(&err);
    if (n < 0) return base::Err{std::string(kCutShort)};
    if (n > 0) return base::Err{std::string(kTooLong)};
    return {};
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;

  bool fill(size_t n) {
    while (ahead_.size() - pos_ < n)
      if (!more()) return false;
    return true;
  }

  // One more block read ahead; false at the stream's end or on an error.
  bool more() {
    if (pos_ > 0) {
      ahead_.erase(0, pos_);
      pos_ = 0;
    }
    const size_t had = ahead_.size();
    ahead_.resize(had + kBlock);
    GError* err = nullptr;
    const gssize n = g_input_stream_read(in_, ahead_.data() + had, kBlock, nullptr, &err);
    g_clear_error(&err);
    ahead_.resize(had + static_cast<size_t>(std::max<gssize>(n, 0)));
    return n > 0;
  }

  GInputStream* in_;
  std::string ahead_;
  size_t pos_ = 0;
};

}  // namespace

base::Result<ByteRequest> read_form_body(GInputStream* body, std::string_view head_line, std::string_view boundary,
                                         uint64_t max_bytes) {
  auto head = desktop::parse_binary_head(head_line);
  if (!head.ok()) return base::Err{head.error()};
  // A form carries a whole call: there is none under way for it to go on with.
  if (!head->start) return base::Err{"no byte call of that id is under way"};
  if (head->total > max_bytes) return base::Err{attachments::cap_message(head->total)};
  // A part's own header lines (its name, file name and type) are short.
  constexpr size_t kMaxPartHead = 64 * 1024;
  const std::string delimiter = "--" + std::string(boundary);
  FormReader in(body);
  ByteRequest out{std::move(head->cmd), std::move(head->args), {}};
  out.byte_args.reserve(head->bin.size());
  for (const auto& [key, size] : head->bin) {
    QV_TRY(in.expect(delimiter + "\r\n"));
    QV_TRY(in.skip_past("\r\n\r\n", kMaxPartHead));
    command::Bytes bytes(size);
    QV_TRY(in.take(bytes.data(), bytes.size()));
    QV_TRY(in.expect("\r\n"));
    out.byte_args.emplace_back(key, std::move(bytes));
  }
  QV_TRY(in.expect(delimiter + "--\r\n"));
  QV_TRY(in.at_end());
  return out;
}

void ByteCalls::read_form(GInputStream* body, std::string head, std::string boundary,
                          std::function<void(base::Result<ByteRequest>)> done) {
  struct Job {
    GInputStream* in;
    std::string head;
    std::string boundary;
    uint64_t max_bytes;
    std::function<void(base::Result<ByteRequest>)> done;
    std::optional<base::Result<ByteRequest>> got;
  };
  auto* job = new Job{G_INPUT_STREAM(g_object_ref(body)), std::move(head), std::move(boundary), max_bytes_,
                      std::move(done), std::nullopt};
  // The file's bytes are read off the stream blocking, so not on this thread.
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult*, gpointer data) {
        auto* job = static_cast<Job*>(data);
        auto done = std::move(job->done);
        base::Result<ByteRequest> got = std::move(*job->got);
        g_object_unref(job->in);
        delete job;
        done(std::move(got));
      },
      job);
  g_task_set_task_data(task, job, nullptr);
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<Job*>(data);
    job->got.emplace(read_form_body(job->in, job->head, job->boundary, job->max_bytes));
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

void ByteCalls::read(GInputStream* body, std::function<void(base::Result<std::optional<ByteRequest>>)> done) {
  auto* r = new Reading{this, G_INPUT_STREAM(g_object_ref(body)), std::move(done), nullptr, {}, 0, 0};
  Reading::read_head(r);
}

}  // namespace shell

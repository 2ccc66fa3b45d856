// The byte calls under way, and each request's body read off its stream:
// the head line, then the bytes straight into their call's buffers.
#include <algorithm>
#include <cstring>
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

void ByteCalls::read(GInputStream* body, std::function<void(base::Result<std::optional<ByteRequest>>)> done) {
  auto* r = new Reading{this, G_INPUT_STREAM(g_object_ref(body)), std::move(done), nullptr, {}, 0, 0};
  Reading::read_head(r);
}

}  // namespace shell

// The structures of a Yjs update (version-2 encoding) and their reader and
// writer. The fold (yjs.hpp) is built on these; tests use them to look inside
// updates.
//
// Decoded structures are small and hold no pointers of their own: strings are
// offsets into a `Pool`'s text, binary and "any" payloads indices of views
// into the input bytes, so the pool and the input must outlive them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sync/yjs/lib0.hpp"

inline namespace quorvel {
namespace sync::yjs {

// Trivial (write Id{} for a zero one), so that it can share room with a
// StrRef in Struct.
struct Id {
  uint64_t client;
  uint64_t clock;
  bool operator==(const Id&) const = default;
};

// A UTF-16 string: lengths and splits of the format count UTF-16 units.
using Str = std::u16string_view;
using Bytes = std::span<const uint8_t>;

// A string of a pool's text.
struct StrRef {
  uint32_t at;
  uint32_t len;
};

// Owns the decoded strings and the value lists of contents, shared by every
// update decoded into it. Offsets are 32-bit: the reader refuses string
// columns past kMaxText in all, and slicing during a fold adds at most twice
// the decoded text.
struct Pool {
  static constexpr size_t kMaxText = size_t(1) << 30;

  std::u16string text;
  std::vector<Bytes> values;  // binary bytes; encoded "any" values
  std::vector<StrRef> jsons;  // JSON texts (or "undefined")
  std::vector<StrRef> keys;   // the key table of the update being read

  Str str(StrRef r) const { return Str(text).substr(r.at, r.len); }
  StrRef add(Str s) {
    StrRef r{uint32_t(text.size()), uint32_t(s.size())};
    text.append(s);
    return r;
  }
  void clear() {
    text.clear();
    values.clear();
    jsons.clear();
    keys.clear();
  }
};

enum class ContentKind : uint8_t {
  deleted = 1,
  json = 2,
  binary = 3,
  string = 4,
  embed = 5,
  format = 6,
  type = 7,
  any = 8,
  doc = 9,
};

// Type references of type contents.
inline constexpr uint8_t kXmlElement = 3;
inline constexpr uint8_t kXmlHook = 5;
inline constexpr uint8_t kTypeRefCount = 7;

struct Content {
  StrRef str{};        // string; format key; element or hook name; doc guid
  uint32_t first = 0;  // json, any: first element in the pool; binary, embed, format, doc: its bytes in pool.values
  ContentKind kind = ContentKind::deleted;
  uint8_t type_ref = 0;  // type
};

enum class StructKind : uint8_t { gc, item, skip };
enum class ParentKind : uint8_t { none, root, id };  // none: known from the origins

// An item's explicit parent is written only when it has neither origin, so
// the parent's fields share room with the origins'.
struct Struct {
  uint64_t clock = 0;
  uint64_t len = 0;
  union {
    Id origin{};         // has_origin
    Id parent_id;        // ParentKind::id
    StrRef parent_name;  // ParentKind::root: the root type's name
  };
  union {
    Id right{};         // has_right
    StrRef parent_sub;  // sub_flag beside an explicit parent: the map key
  };
  Content content;
  StructKind kind = StructKind::gc;
  ParentKind parent = ParentKind::none;
  bool has_origin = false;
  bool has_right = false;
  bool sub_flag = false;  // info bit 6: the item is a map entry

  uint64_t end() const { return clock + len; }
};

struct ClientStructs {
  uint64_t client = 0;
  std::vector<Struct> structs;  // consecutive clocks; skips stand for gaps
};

struct DeleteRange {
  uint64_t clock = 0;
  uint64_t len = 0;
};

struct ClientDeletes {
  uint64_t client = 0;
  std::vector<DeleteRange> ranges;
};

struct Update {
  std::vector<ClientStructs> clients;
  std::vector<ClientDeletes> deletes;
};

// Reads a version-2 update. Structures of a client that appears twice are
// those of its last appearance, as the reference reader keeps them. Fails
// with a short text on any malformed, truncated or oversized input; the
// number of structures and every allocation are bounded by the input's size.
base::Result<Update> decode_update(Bytes data, Pool& pool);

// Where read_update puts what it reads, entry by entry as the update lists
// them (a client can have more than one entry).
class UpdateSink {
 public:
  // The list that takes the structures of `client`'s next entry, empty.
  virtual std::vector<Struct>& structs(uint64_t client) = 0;
  // That entry is read whole; `skips` of its structures are skips.
  virtual void structs_read(uint64_t skips) { (void)skips; }
  // The list that takes the delete ranges of `client`'s next entry.
  virtual std::vector<DeleteRange>& deletes(uint64_t client) = 0;

 protected:
  ~UpdateSink() = default;
};

// decode_update without building an Update; answers the failure text or null.
const char* read_update(Bytes data, Pool& pool, UpdateSink& sink);

// Writes a version-2 update: clients and delete ranges in descending client
// order, each client's structures as listed (the first one's clock is the
// client's start).
std::vector<uint8_t> encode_update(const Update& update, const Pool& pool);

// encode_update piece by piece: clients(n), then for each of the n clients
// begin_client, its structures, end_client; then deletes(m) and m
// client_deletes; then finish. Keeps its buffers across reset().
class UpdateWriter {
 public:
  void reset();
  void clients(uint64_t n) { rest_.var_uint(n); }
  void begin_client(uint64_t client, uint64_t first_clock);
  void write(const Struct& s, const Pool& pool);
  void gc(uint64_t len) {
    info_.write(0);
    len_.write(len);
    ++count_;
  }
  void skip(uint64_t len) {
    info_.write(10);
    rest_.var_uint(len);
    ++count_;
  }
  void end_client();
  void deletes(uint64_t n) { rest_.var_uint(n); }
  void client_deletes(uint64_t client, std::span<const DeleteRange> ranges);
  std::vector<uint8_t> finish();
  size_t capacity() const;  // bytes its buffers hold

 private:
  void left_id(Id id) {
    client_.write(id.client);
    left_clock_.write(int64_t(id.clock));
  }
  void right_id(Id id) {
    client_.write(id.client);
    right_clock_.write(int64_t(id.clock));
  }
  // The reference writer never reuses a key, so neither do we.
  void key(Str k) {
    key_clock_.write(key_count_++);
    strings_.write(k);
  }

  lib0::IntDiffOptRleEncoder key_clock_;
  lib0::UintOptRleEncoder client_;
  lib0::IntDiffOptRleEncoder left_clock_;
  lib0::IntDiffOptRleEncoder right_clock_;
  lib0::RleEncoder info_;
  lib0::StringEncoder strings_;
  lib0::RleEncoder parent_info_;
  lib0::UintOptRleEncoder type_ref_;
  lib0::UintOptRleEncoder len_;
  lib0::Writer rest_;
  int64_t key_count_ = 0;
  size_t client_at_ = 0;  // where the current client's entry starts in rest_
  uint64_t first_clock_ = 0;
  uint64_t count_ = 0;
};

// The piece [from, to) of an item, GC or skip, as the reference library
// slices structures (a left cut gives the piece its left neighbour as origin;
// a cut inside a surrogate pair replaces both halves by U+FFFD).
Struct slice(const Struct& s, uint64_t from, uint64_t to, uint64_t client, Pool& pool);

}  // namespace sync::yjs
}  // namespace quorvel

// The structures of a Yjs update (version-2 encoding) and their reader and
// writer. The fold (yjs.hpp) is built on these; tests use them to look inside
// updates.
//
// Decoded structures hold views, not copies: strings point into a `Pool` that
// must outlive them, binary and "any" payloads into the input bytes, so the
// input must outlive the decoded update too.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

inline namespace quorvel {
namespace sync::yjs {

struct Id {
  uint64_t client = 0;
  uint64_t clock = 0;
  bool operator==(const Id&) const = default;
};

// A UTF-16 string: lengths and splits of the format count UTF-16 units.
using Str = std::u16string_view;
using Bytes = std::span<const uint8_t>;

// Owns the decoded string columns and the element lists of JSON and "any"
// contents, shared by every update decoded into it.
struct Pool {
  std::deque<std::u16string> texts;
  std::vector<Bytes> anys;  // encoded "any" values
  std::vector<Str> jsons;   // JSON texts (or "undefined")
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
  ContentKind kind = ContentKind::deleted;
  uint8_t type_ref = 0;  // type
  Str str;               // string; format key; element or hook name; doc guid
  Bytes raw;             // binary bytes; embed, format value or doc options as an encoded any
  uint32_t first = 0;    // json, any: first element in the pool
};

enum class StructKind : uint8_t { gc, item, skip };
enum class ParentKind : uint8_t { none, root, id };  // none: known from the origins

struct Struct {
  uint64_t clock = 0;
  uint64_t len = 0;
  StructKind kind = StructKind::gc;
  bool has_origin = false;
  bool has_right = false;
  bool sub_flag = false;  // info bit 6: the item is a map entry
  ParentKind parent = ParentKind::none;
  Id origin;
  Id right;
  Id parent_id;
  Str parent_name;  // root type name
  Str parent_sub;   // map key, written only beside an explicit parent
  Content content;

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

// Writes a version-2 update: clients and delete ranges in descending client
// order, each client's structures as listed (the first one's clock is the
// client's start).
std::vector<uint8_t> encode_update(const Update& update, const Pool& pool);

// The piece [from, to) of an item, GC or skip, as the reference library
// slices structures (a left cut gives the piece its left neighbour as origin;
// a cut inside a surrogate pair replaces both halves by U+FFFD).
Struct slice(const Struct& s, uint64_t from, uint64_t to, uint64_t client, Pool& pool);

}  // namespace sync::yjs
}  // namespace quorvel

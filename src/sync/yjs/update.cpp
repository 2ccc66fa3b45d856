/*
 * Turns the binary form of an update into structures and delete ranges, writes them back, and cuts
 * single structures into pieces. Reading first splits the input into columns, then rebuilds
 * structures by pulling fields from those columns in a fixed order, so one extra or missing read
 * shifts what follows. Writing appends to matching columns in the same order and joins them at the
 * end. Strings, JSON texts and payload views live in a shared Pool, which structures refer to by
 * offset or index. While reading, a failure anywhere raises one flag that the loops test, and the
 * caller gets a text or null.
 */
#include "sync/yjs/update.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "sync/yjs/lib0.hpp"

inline namespace quorvel {
namespace sync::yjs {

namespace {

using lib0::kMaxSafe;

// Structures that cost no input bytes (GC, deleted and type items read from
// repeating columns) are possible, so their number is capped by the input's
// size; real updates hold far fewer structures than bytes.
constexpr uint64_t kStructsPerByte = 4;
// The base leaves room for long runs in small updates: 100 bytes of input allow 65536 + 4 * 100 =
// 65936 structures.
constexpr uint64_t kStructsBase = 1 << 16;

bool is_ws(char16_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char16_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char16_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// JSON text as JavaScript's JSON.parse accepts it (lone surrogates included).
bool json_valid(Str s) {
  // The lambdas share the cursor i, and on success string, number and lit leave it just past what
  // they matched.
  size_t i = 0, n = s.size();
  auto ws = [&] {
    while (i < n && is_ws(s[i])) ++i;
  };
  // substr clamps at the end of the text, so a cut-off "tru" compares unequal instead of reading
  // past it.
  auto lit = [&](std::u16string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  };
  // Callers must have seen the opening quote at i. Units are checked one at a time, which is why
  // an unpaired surrogate passes.
  auto string = [&] {
    ++i;  // opening quote
    while (i < n) {
      char16_t c = s[i++];
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i >= n) return false;
        char16_t e = s[i++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (i >= n || !is_hex(s[i])) return false;
            ++i;
          }
        } else if (std::u16string_view(u"\"\\/bfnrt").find(e) == std::u16string_view::npos) {
          return false;
        }
      }
    }
    return false;
  };
  // After a leading zero no more integer digits are taken, so "01" matches as 0 and the code after
  // the value then rejects the 1.
  auto number = [&] {
    if (i < n && s[i] == '-') ++i;
    if (i >= n) return false;
    if (s[i] == '0') {
      ++i;
    } else if (is_digit(s[i])) {
      while (i < n && is_digit(s[i])) ++i;
    } else {
      return false;
    }
    if (i < n && s[i] == '.') {
      ++i;
      if (i >= n || !is_digit(s[i])) return false;
      while (i < n && is_digit(s[i])) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= n || !is_digit(s[i])) return false;
      while (i < n && is_digit(s[i])) ++i;
    }
    return true;
  };
  // Containers on an explicit stack: '[' or '{'.
  std::vector<char> stack;
  // Each turn starts where a value must stand. For [1,{}] the '[' is pushed, 1 is read, the comma
  // leads back here, {} completes at once, and ']' empties the stack, so the answer is whether i
  // reached the end. Nesting costs vector space and not call depth.
  for (;;) {
    // A value.
    ws();
    if (i >= n) return false;
    char16_t c = s[i];
    bool scalar = true;
    if (c == '{' || c == '[') {
      ++i;
      ws();
      // An empty container counts as a finished value and is not pushed. A closing bracket is
      // accepted here or after a complete value, so "[1,]" is refused: the comma demands another
      // value.
      if (i < n && s[i] == (c == '{' ? '}' : ']')) {
        ++i;
      } else {
        stack.push_back(char(c));
        // The first key and its colon are consumed here, and later ones after the comma, so that
        // the outer loop finds a value next in objects and arrays alike.
        if (c == '{') {
          if (i >= n || s[i] != '"' || !string()) return false;
          ws();
          if (i >= n || s[i] != ':') return false;
          ++i;
        }
        scalar = false;
      }
    } else if (c == '"') {
      if (!string()) return false;
    } else if (c == 't') {
      if (!lit(u"true")) return false;
    } else if (c == 'f') {
      if (!lit(u"false")) return false;
    } else if (c == 'n') {
      if (!lit(u"null")) return false;
    } else if (!number()) {
      return false;
    }
    if (!scalar) continue;
    // After a value: close containers or move to the next member.
    for (;;) {
      ws();
      // With no container open the text must end here, whitespace aside, so "1 2" is invalid.
      if (stack.empty()) return i == n;
      if (i >= n) return false;
      char top = stack.back();
      if (s[i] == (top == '{' ? '}' : ']')) {
        ++i;
        stack.pop_back();
        continue;
      }
      if (s[i] != ',') return false;
      ++i;
      if (top == '{') {
        ws();
        if (i >= n || s[i] != '"' || !string()) return false;
        ws();
        if (i >= n || s[i] != ':') return false;
        ++i;
      }
      break;
    }
  }
}

// Reads one update: the constructor splits the columns, then run consumes them. Text is copied
// into the pool, but payloads stay views into the input.
class Decoder {
 public:
  // The columns lie one after another, each behind its length, so these reads must keep this
  // order. After the last one rest_ stands at the structure section, which the delete section
  // follows.
  Decoder(Bytes data, Pool& pool) : pool_(pool), rest_(data) {
    rest_.var_uint();  // feature flag, unused
    key_clock_ = lib0::IntDiffOptRleDecoder(rest_.var_bytes());
    client_ = lib0::UintOptRleDecoder(rest_.var_bytes());
    left_clock_ = lib0::IntDiffOptRleDecoder(rest_.var_bytes());
    right_clock_ = lib0::IntDiffOptRleDecoder(rest_.var_bytes());
    info_ = lib0::RleDecoder(rest_.var_bytes());
    // This column nests two parts: the UTF-8 of all strings joined together behind its own length,
    // then, up to the column's end, the length of each string.
    lib0::Reader strings(rest_.var_bytes());
    Bytes text = strings.var_bytes();
    text_at_ = pool_.text.size();
    // UTF-8 takes at least one byte for each UTF-16 unit it yields, so the byte count bounds what
    // is appended. The min keeps the subtraction from wrapping when the pool is already past the
    // limit.
    if (text.size() > Pool::kMaxText - std::min(pool_.text.size(), Pool::kMaxText)) {
      fail("string column too long");
    } else if (!lib0::append_utf16(text, pool_.text)) {
      fail("invalid UTF-8 in the string column");
    }
    text_end_ = pool_.text.size();
    spos_ = text_at_;
    lens_ = lib0::UintOptRleDecoder(Bytes(strings.pos(), strings.remaining()));
    if (strings.failed()) fail(strings.error());
    parent_info_ = lib0::RleDecoder(rest_.var_bytes());
    type_ref_ = lib0::UintOptRleDecoder(rest_.var_bytes());
    len_ = lib0::UintOptRleDecoder(rest_.var_bytes());
    max_structs_ = kStructsBase + kStructsPerByte * data.size();
    input_size_ = data.size();
    // Key numbers count from zero in each update, so entries of an earlier one must not be found.
    pool_.keys.clear();
    // The readers keep a pointer to alarm_, so this object must stay in place while they are in
    // use.
    for (lib0::Reader* r :
         {&rest_, &key_clock_.reader(), &client_.reader(), &left_clock_.reader(), &right_clock_.reader(),
          &info_.reader(), &lens_.reader(), &parent_info_.reader(), &type_ref_.reader(), &len_.reader()}) {
      r->set_alarm(&alarm_);
    }
    // Picks up errors that the readers met before they were given the alarm.
    alarm_ = alarm_ || error();
  }

  // The delete section has no marker of its own; its start is known only if the structures were
  // read to their end. On failure the sink keeps what it was given so far.
  const char* run(UpdateSink& sink) {
    read_structs(sink);
    if (!any_failed()) read_deletes(sink);
    return error();
  }

 private:
  // Checked after every structure: one flag that every reader sets.
  bool any_failed() const { return alarm_; }
  // Own failures come first, then the readers in a fixed order, so with several errors the text
  // need not be that of the earliest.
  const char* error() const {
    if (error_) return error_;
    for (const char* e : {rest_.error(), key_clock_.error(), client_.error(), left_clock_.error(), right_clock_.error(),
                          info_.error(), lens_.error(), parent_info_.error(), type_ref_.error(), len_.error()}) {
      if (e) return e;
    }
    return nullptr;
  }
  void fail(const char* why) {
    if (!error_) error_ = why;
    alarm_ = true;
  }

  // Differences can add up to a negative or too large number. The 0 returned then is a filler; the
  // raised flag keeps the structure from reaching the sink.
  uint64_t clock(lib0::IntDiffOptRleDecoder& col) {
    int64_t v = col.read();
    if (v < 0 || uint64_t(v) > kMaxSafe) {
      fail("clock out of range");
      return 0;
    }
    return uint64_t(v);
  }
  // Both kinds of id and the entry headers take their client from the same column, so ids must be
  // read in the order they were written.
  Id left_id() { return Id{client_.read(), clock(left_clock_)}; }
  Id right_id() { return Id{client_.read(), clock(right_clock_)}; }

  // Strings are handed out back to back without copying: from offset 10, lengths 3 and 2 give {10,
  // 3} and {13, 2}. Comparing with the room left avoids a sum that could overflow.
  StrRef string() {
    uint64_t n = lens_.read();
    if (n > text_end_ - spos_) {
      fail("string column overrun");
      return {};
    }
    StrRef s{uint32_t(spos_), uint32_t(n)};
    spos_ += n;
    return s;
  }

  // A number inside the table names a known key; any other adds the next string as a new key. With
  // two keys known, 1 answers the second, while 2 or 7 reads a string that becomes the third.
  StrRef key() {
    int64_t k = key_clock_.read();
    if (k < 0) {
      fail("bad key reference");
      return {};
    }
    auto& keys = pool_.keys;
    if (uint64_t(k) < keys.size()) return keys[size_t(k)];
    keys.push_back(string());
    return keys.back();
  }

  uint32_t value(Bytes b) {
    pool_.values.push_back(b);
    return uint32_t(pool_.values.size() - 1);
  }

  // The caller admits only 1 to 9 as ref, so the cast yields a named kind. Length 1 stands for
  // kinds that take a single clock; the others replace it.
  void read_content(Struct& s, uint8_t ref) {
    Content& c = s.content;
    c.kind = ContentKind(ref);
    s.len = 1;
    switch (c.kind) {
      case ContentKind::deleted:
        s.len = len_.read();
        break;
      case ContentKind::json: {
        uint64_t n = len_.read();
        c.first = uint32_t(pool_.jsons.size());
        // A huge n cannot run on: an empty string is not valid JSON, so each accepted element uses
        // up some of the string column until it overruns.
        for (uint64_t i = 0; i < n && !any_failed(); ++i) {
          StrRef j = string();
          Str t = pool_.str(j);
          if (t != u"undefined" && !json_valid(t)) fail("invalid JSON content");
          pool_.jsons.push_back(j);
        }
        s.len = n;
        break;
      }
      case ContentKind::binary:
        c.first = value(rest_.var_bytes());
        break;
      case ContentKind::string:
        c.str = string();
        // Each UTF-16 unit takes one clock, which is what lets slice cut text by clock.
        s.len = c.str.len;
        break;
      case ContentKind::embed:
        c.first = value(lib0::skip_any(rest_));
        break;
      case ContentKind::format:
        c.str = key();
        c.first = value(lib0::skip_any(rest_));
        break;
      case ContentKind::type:
        // Clamping comes before narrowing; otherwise 259 would become 3 and pass for a known type.
        c.type_ref = uint8_t(std::min<uint64_t>(type_ref_.read(), 255));
        if (c.type_ref >= kTypeRefCount) fail("unknown type reference");
        if (c.type_ref == kXmlElement || c.type_ref == kXmlHook) c.str = key();
        break;
      case ContentKind::any: {
        uint64_t n = len_.read();
        c.first = uint32_t(pool_.values.size());
        for (uint64_t i = 0; i < n && !any_failed(); ++i) pool_.values.push_back(lib0::skip_any(rest_));
        s.len = n;
        break;
      }
      case ContentKind::doc:
        c.str = string();
        c.first = value(lib0::skip_any(rest_));
        break;
    }
    // Indices into both lists are 32-bit. The check may follow the pushes because a structure is
    // not delivered once the flag is up.
    if (pool_.values.size() > UINT32_MAX || pool_.jsons.size() > UINT32_MAX) fail("too many values");
  }

  // Structures carry no clock of their own; it is the entry's start plus the lengths before. A
  // start of 5 with lengths 3 and 2 gives clocks 5 and 8, and a third would begin at 10.
  void read_structs(UpdateSink& sink) {
    uint64_t total = 0;
    uint64_t n_clients = rest_.var_uint();
    for (uint64_t i = 0; i < n_clients && !any_failed(); ++i) {
      uint64_t n = rest_.var_uint();
      uint64_t client = client_.read();
      uint64_t clk = rest_.var_uint();
      std::vector<Struct>& out = sink.structs(client);
      // n is an unchecked claim of the input, so the reservation is tied to the real size: 1000
      // bytes reserve at most 564 structures. The list can still grow past that.
      out.reserve(std::min<uint64_t>(n, input_size_ / 2 + 64));
      uint64_t skips = 0;
      // Checked once a structure, at its end.
      for (uint64_t j = 0; j < n && (j > 0 || !any_failed()); ++j) {
        if (++total > max_structs_) {
          fail("too many structures for the update's size");
          break;
        }
        uint8_t info = info_.read();
        // The low five bits are the kind, the top three are flags: 0x84 is kind 4, a string, with
        // an origin.
        uint8_t ref = info & 0x1f;
        Struct s;
        s.clock = clk;
        if (ref == 0) {
          s.kind = StructKind::gc;
          s.len = len_.read();
        } else if (ref == 10) {
          s.kind = StructKind::skip;
          s.len = rest_.var_uint();
          ++skips;
        } else if (ref <= 9) {
          s.kind = StructKind::item;
          s.has_origin = info & 0x80;
          s.has_right = info & 0x40;
          s.sub_flag = info & 0x20;
          if (s.has_origin) s.origin = left_id();
          if (s.has_right) s.right = right_id();
          // A parent is present only when both neighbours are absent, which lets it occupy their
          // storage. Otherwise parent stays none, and no map key is read even if sub_flag is set.
          if (!s.has_origin && !s.has_right) {
            if (parent_info_.read() == 1) {
              s.parent = ParentKind::root;
              s.parent_name = string();
            } else {
              s.parent = ParentKind::id;
              s.parent_id = left_id();
            }
            if (s.sub_flag) s.parent_sub = string();
          }
          read_content(s, ref);
        } else {
          fail("unknown structure kind");
          break;
        }
        // Fields may hold fillers after a failed read, so this test must come before the push.
        if (any_failed()) break;
        // A structure without length would not advance the clock, and the next one would start at
        // the same place.
        if (s.len == 0) {
          fail("zero-length structure");
          break;
        }
        if (s.len > kMaxSafe - clk) {
          fail("clock out of range");
          break;
        }
        clk += s.len;
        out.push_back(s);
      }
      if (!any_failed()) sink.structs_read(skips);
    }
  }

  // Positions are relative: each range stores the gap since the previous end, then its length less
  // one. The numbers 5, 2, 1, 0 become {5, 3}, ending at 8, and {9, 1}. Clients come from rest_
  // here, not from the client column.
  void read_deletes(UpdateSink& sink) {
    uint64_t n_clients = rest_.var_uint();
    for (uint64_t i = 0; i < n_clients && !any_failed(); ++i) {
      uint64_t client = rest_.var_uint();
      uint64_t n = rest_.var_uint();
      if (rest_.failed()) break;
      std::vector<DeleteRange>& out = sink.deletes(client);
      uint64_t cur = 0;
      for (uint64_t j = 0; j < n && !any_failed(); ++j) {
        uint64_t d = rest_.var_uint();
        uint64_t len = rest_.var_uint() + 1;
        if (rest_.failed()) break;
        // cur stays within kMaxSafe, and the first test bounds cur + d before the second subtracts
        // it, so neither difference wraps.
        if (d > kMaxSafe - cur || len > kMaxSafe - (cur + d)) {
          fail("delete range out of range");
          break;
        }
        cur += d;
        out.push_back({cur, len});
        cur += len;
      }
    }
  }

  Pool& pool_;
  lib0::Reader rest_;
  // The columns start out empty because the constructor body assigns them, in input order.
  lib0::IntDiffOptRleDecoder key_clock_{{}};
  lib0::UintOptRleDecoder client_{{}};
  lib0::IntDiffOptRleDecoder left_clock_{{}};
  lib0::IntDiffOptRleDecoder right_clock_{{}};
  lib0::RleDecoder info_{{}};
  size_t text_at_ = 0;  // this update's strings in pool_.text
  size_t text_end_ = 0;
  // Next unread unit, between text_at_ and text_end_.
  size_t spos_ = 0;
  lib0::UintOptRleDecoder lens_{{}};
  lib0::RleDecoder parent_info_{{}};
  lib0::UintOptRleDecoder type_ref_{{}};
  lib0::UintOptRleDecoder len_{{}};
  uint64_t max_structs_ = 0;
  uint64_t input_size_ = 0;
  const char* error_ = nullptr;
  bool alarm_ = false;  // error() is set
};

// Builds an Update: one list per client, its last entry's structures.
class UpdateBuilder final : public UpdateSink {
 public:
  explicit UpdateBuilder(Update& u) : u_(u) {}
  // seen_ holds indices because growing u_.clients moves its elements. For the same reason the
  // returned list is good only until the next call. A repeated client keeps its place but loses
  // its earlier structures.
  std::vector<Struct>& structs(uint64_t client) override {
    auto [it, fresh] = seen_.emplace(client, u_.clients.size());
    if (fresh) {
      u_.clients.push_back({client, {}});
    } else {
      u_.clients[it->second].structs.clear();
    }
    return u_.clients[it->second].structs;
  }
  // Whether the previous list stayed empty is known only now, so it is dropped here, and
  // decode_update does the same for the last one. A repeated client gets a second entry.
  std::vector<DeleteRange>& deletes(uint64_t client) override {
    drop_empty();
    u_.deletes.push_back({client, {}});
    return u_.deletes.back().ranges;
  }
  void drop_empty() {
    if (!u_.deletes.empty() && u_.deletes.back().ranges.empty()) u_.deletes.pop_back();
  }

 private:
  Update& u_;
  std::unordered_map<uint64_t, size_t> seen_;
};

bool is_high_surrogate(char16_t c) { return c >= 0xd800 && c <= 0xdbff; }

}  // namespace

// On failure the partial Update is discarded, but what was added to the pool stays there.
base::Result<Update> decode_update(Bytes data, Pool& pool) {
  Update u;
  UpdateBuilder b(u);
  if (const char* e = read_update(data, pool, b)) return base::err(e);
  b.drop_empty();
  return u;
}

const char* read_update(Bytes data, Pool& pool, UpdateSink& sink) { return Decoder(data, pool).run(sink); }

// client_at_ and first_clock_ may keep old values, since begin_client sets both before end_client
// uses them.
void UpdateWriter::reset() {
  key_clock_.reset();
  client_.reset();
  left_clock_.reset();
  right_clock_.reset();
  info_.reset();
  strings_.reset();
  parent_info_.reset();
  type_ref_.reset();
  len_.reset();
  rest_.clear();
  key_count_ = 0;
  count_ = 0;
}

// The client goes to its column, while the count and first clock belong in rest_ at client_at_,
// where end_client inserts them.
void UpdateWriter::begin_client(uint64_t client, uint64_t first_clock) {
  client_.write(client);
  client_at_ = rest_.size();
  first_clock_ = first_clock;
  count_ = 0;
}

void UpdateWriter::end_client() {
  // The entry opens with its structure count, known only now.
  uint8_t head[20];
  size_t n = 0;
  // Seven bits a byte, lowest first, the high bit meaning more follow: 300 becomes 0xac 0x02. A
  // 64-bit number needs at most ten bytes, so two fit in head.
  auto put = [&](uint64_t v) {
    while (v > 0x7f) {
      head[n++] = uint8_t(0x80 | (v & 0x7f));
      v >>= 7;
    }
    head[n++] = uint8_t(v);
  };
  put(count_);
  put(first_clock_);
  rest_.insert(client_at_, Bytes(head, n));
}

// s.clock is not written; a reader derives it from the first clock and the lengths. Structures
// must therefore be consecutive, with skips filling gaps. The field order must match Decoder's.
void UpdateWriter::write(const Struct& s, const Pool& pool) {
  ++count_;
  switch (s.kind) {
    case StructKind::gc:
      info_.write(0);
      len_.write(s.len);
      return;
    case StructKind::skip:
      info_.write(10);
      rest_.var_uint(s.len);
      return;
    case StructKind::item:
      break;
  }
  const Content& c = s.content;
  info_.write(
      uint8_t(uint8_t(c.kind) | (s.has_origin ? 0x80 : 0) | (s.has_right ? 0x40 : 0) | (s.sub_flag ? 0x20 : 0)));
  if (s.has_origin) left_id(s.origin);
  if (s.has_right) right_id(s.right);
  if (!s.has_origin && !s.has_right) {
    if (s.parent == ParentKind::root) {
      parent_info_.write(1);
      strings_.write(pool.str(s.parent_name));
    } else {
      parent_info_.write(0);
      // With ParentKind::none the union does not hold a parent id, so a zero id is written to keep
      // the columns in step.
      left_id(s.parent == ParentKind::id ? s.parent_id : Id{});
    }
    if (s.sub_flag) strings_.write(pool.str(s.parent_sub));
  }
  switch (c.kind) {
    case ContentKind::deleted:
      len_.write(s.len);
      break;
    case ContentKind::json:
      len_.write(s.len);
      for (uint64_t i = 0; i < s.len; ++i) strings_.write(pool.str(pool.jsons[c.first + i]));
      break;
    case ContentKind::binary:
      rest_.var_bytes(pool.values[c.first]);
      break;
    case ContentKind::string:
      strings_.write(pool.str(c.str));
      break;
    case ContentKind::embed:
      // An encoded "any" value shows its own end, so it is copied without the length that binary
      // content needs.
      rest_.bytes(pool.values[c.first]);
      break;
    case ContentKind::format:
      key(pool.str(c.str));
      rest_.bytes(pool.values[c.first]);
      break;
    case ContentKind::type:
      type_ref_.write(c.type_ref);
      if (c.type_ref == kXmlElement || c.type_ref == kXmlHook) key(pool.str(c.str));
      break;
    case ContentKind::any:
      len_.write(s.len);
      for (uint64_t i = 0; i < s.len; ++i) rest_.bytes(pool.values[c.first + i]);
      break;
    case ContentKind::doc:
      strings_.write(pool.str(c.str));
      rest_.bytes(pool.values[c.first]);
      break;
  }
}

// Ranges must be non-empty, ascending and free of overlap, or the unsigned subtractions wrap. {5,
// 3} and {9, 1} are written as 5, 2, 1, 0.
void UpdateWriter::client_deletes(uint64_t client, std::span<const DeleteRange> ranges) {
  rest_.var_uint(client);
  rest_.var_uint(ranges.size());
  uint64_t cur = 0;
  for (const DeleteRange& r : ranges) {
    rest_.var_uint(r.clock - cur);
    rest_.var_uint(r.len - 1);
    cur = r.clock + r.len;
  }
}

// The sizes are summed before anything is copied, so each part written below must be counted in
// total; the leading 1 is the feature flag's byte. cols and tail follow the order in which
// Decoder's constructor reads, with the string column between them.
std::vector<uint8_t> UpdateWriter::finish() {
  strings_.finish();
  const Bytes cols[] = {key_clock_.finish(), client_.finish(), left_clock_.finish(), right_clock_.finish(),
                        info_.bytes()};
  const Bytes tail[] = {parent_info_.bytes(), type_ref_.finish(), len_.finish()};
  const size_t utf8 = strings_.utf8().size();
  // With 200 bytes of UTF-8 and 10 of lengths this is 2 + 200 + 10 = 212. The lengths need no size
  // of their own, as they run to the column's end.
  const size_t string_col = lib0::var_uint_size(utf8) + utf8 + strings_.lens().size();
  size_t total = 1 + lib0::var_uint_size(string_col) + string_col + rest_.size();
  for (Bytes c : cols) total += lib0::var_uint_size(c.size()) + c.size();
  for (Bytes c : tail) total += lib0::var_uint_size(c.size()) + c.size();
  // One allocation of the exact size.
  std::vector<uint8_t> out(total);
  uint8_t* o = out.data();
  auto var_uint = [&](uint64_t v) {
    while (v > 0x7f) {
      *o++ = uint8_t(0x80 | (v & 0x7f));
      v >>= 7;
    }
    *o++ = uint8_t(v);
  };
  auto put = [&](Bytes b) {
    // memcpy must not get a null pointer even for zero bytes, and an empty span may hold one.
    if (!b.empty()) std::memcpy(o, b.data(), b.size());
    o += b.size();
  };
  var_uint(0);
  for (Bytes c : cols) {
    var_uint(c.size());
    put(c);
  }
  var_uint(string_col);
  var_uint(utf8);
  put(strings_.utf8());
  put(strings_.lens());
  for (Bytes c : tail) {
    var_uint(c.size());
    put(c);
  }
  // This part has no length in front and so has to come last.
  put(rest_.buffer());
  return out;
}

size_t UpdateWriter::capacity() const {
  return key_clock_.capacity() + client_.capacity() + left_clock_.capacity() + right_clock_.capacity() +
         info_.capacity() + strings_.capacity() + parent_info_.capacity() + type_ref_.capacity() + len_.capacity() +
         rest_.capacity();
}

std::vector<uint8_t> encode_update(const Update& update, const Pool& pool) {
  UpdateWriter enc;
  std::vector<const ClientStructs*> clients;
  for (const auto& cs : update.clients) {
    // Empty lists are left out before counting: the announced number must match the entries, and
    // front() below needs an element.
    if (!cs.structs.empty()) clients.push_back(&cs);
  }
  std::sort(clients.begin(), clients.end(), [](auto* a, auto* b) { return a->client > b->client; });
  enc.clients(clients.size());
  for (const ClientStructs* cs : clients) {
    enc.begin_client(cs->client, cs->structs.front().clock);
    for (const Struct& s : cs->structs) enc.write(s, pool);
    enc.end_client();
  }
  std::vector<const ClientDeletes*> dels;
  for (const auto& cd : update.deletes) {
    if (!cd.ranges.empty()) dels.push_back(&cd);
  }
  // The order among entries with equal clients is left open by std::sort.
  std::sort(dels.begin(), dels.end(), [](auto* a, auto* b) { return a->client > b->client; });
  enc.deletes(dels.size());
  for (const ClientDeletes* cd : dels) enc.client_deletes(cd->client, cd->ranges);
  return enc.finish();
}

// from and to are clocks with s.clock <= from < to <= s.end(). Cutting [12, 14) out of a structure
// at clock 10 gives offsets f = 2 and t = 4.
Struct slice(const Struct& s, uint64_t from, uint64_t to, uint64_t client, Pool& pool) {
  Struct out = s;
  out.clock = from;
  out.len = to - from;
  if (s.kind != StructKind::item) return out;
  uint64_t f = from - s.clock, t = to - s.clock;
  // The origin overwrites the storage of an explicit parent, so parent must become none at the
  // same time.
  if (f > 0) {
    out.has_origin = true;
    out.origin = Id{client, from - 1};
    out.parent = ParentKind::none;
  }
  Content& c = out.content;
  switch (c.kind) {
    case ContentKind::string: {
      const StrRef whole = s.content.str;
      c.str = StrRef{uint32_t(whole.at + f), uint32_t(t - f)};
      // A high surrogate just before a cut means that its pair is split. For the units a, D83D,
      // DE00, b cut after two, the left piece becomes a, U+FFFD and the right one U+FFFD, b. An
      // uncut piece edge is left alone.
      bool fix_first = f > 0 && is_high_surrogate(pool.text[whole.at + f - 1]);
      bool fix_last = t < whole.len && is_high_surrogate(pool.text[whole.at + t - 1]);
      if (fix_first || fix_last) {
        // A copy of the piece, with the cut halves replaced.
        const size_t at = pool.text.size();
        // The original text stays unchanged because other references may share it. Resizing can
        // move the text, so both pointers are taken afterwards.
        pool.text.resize(at + c.str.len);
        std::copy_n(pool.text.data() + c.str.at, c.str.len, pool.text.data() + at);
        c.str.at = uint32_t(at);
        if (fix_first) pool.text[at] = u'\ufffd';
        if (fix_last) pool.text[at + c.str.len - 1] = u'\ufffd';
      }
      break;
    }
    case ContentKind::json:
    case ContentKind::any:
      // Each clock is one list element, so moving the start is enough; the new len already sets
      // the end.
      c.first = uint32_t(c.first + f);
      break;
    // Deleted content is described by its length alone, and the remaining kinds take a single
    // clock and cannot be divided.
    default:
      break;
  }
  return out;
}

}  // namespace sync::yjs
}  // namespace quorvel

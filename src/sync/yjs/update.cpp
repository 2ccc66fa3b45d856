#include "sync/yjs/update.hpp"

#include <algorithm>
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
constexpr uint64_t kStructsBase = 1 << 16;

bool is_ws(char16_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char16_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char16_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// JSON text as JavaScript's JSON.parse accepts it (lone surrogates included).
bool json_valid(Str s) {
  size_t i = 0, n = s.size();
  auto ws = [&] {
    while (i < n && is_ws(s[i])) ++i;
  };
  auto lit = [&](std::u16string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  };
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
  for (;;) {
    // A value.
    ws();
    if (i >= n) return false;
    char16_t c = s[i];
    bool scalar = true;
    if (c == '{' || c == '[') {
      ++i;
      ws();
      if (i < n && s[i] == (c == '{' ? '}' : ']')) {
        ++i;
      } else {
        stack.push_back(char(c));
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

class Decoder {
 public:
  Decoder(Bytes data, Pool& pool) : pool_(pool), rest_(data) {
    rest_.var_uint();  // feature flag, unused
    key_clock_ = lib0::IntDiffOptRleDecoder(rest_.var_bytes());
    client_ = lib0::UintOptRleDecoder(rest_.var_bytes());
    left_clock_ = lib0::IntDiffOptRleDecoder(rest_.var_bytes());
    right_clock_ = lib0::IntDiffOptRleDecoder(rest_.var_bytes());
    info_ = lib0::RleDecoder(rest_.var_bytes());
    lib0::Reader strings(rest_.var_bytes());
    Bytes text = strings.var_bytes();
    std::u16string& decoded = pool_.texts.emplace_back();
    if (lib0::utf8_valid(text)) {
      lib0::utf8_to_utf16(text, decoded);
    } else {
      fail("invalid UTF-8 in the string column");
    }
    text_ = pool_.texts.back();
    lens_ = lib0::UintOptRleDecoder(Bytes(strings.pos(), strings.remaining()));
    if (strings.failed()) fail(strings.error());
    parent_info_ = lib0::RleDecoder(rest_.var_bytes());
    type_ref_ = lib0::UintOptRleDecoder(rest_.var_bytes());
    len_ = lib0::UintOptRleDecoder(rest_.var_bytes());
    max_structs_ = kStructsBase + kStructsPerByte * data.size();
    input_size_ = data.size();
  }

  base::Result<Update> run() {
    Update u;
    read_structs(u);
    if (!error()) read_deletes(u);
    if (const char* e = error()) return base::err(e);
    return u;
  }

 private:
  const char* error() const {
    if (error_) return error_;
    for (const char* e : {rest_.error(), key_clock_.error(), client_.error(), left_clock_.error(),
                          right_clock_.error(), info_.error(), lens_.error(), parent_info_.error(),
                          type_ref_.error(), len_.error()}) {
      if (e) return e;
    }
    return nullptr;
  }
  void fail(const char* why) {
    if (!error_) error_ = why;
  }

  uint64_t clock(lib0::IntDiffOptRleDecoder& col) {
    int64_t v = col.read();
    if (v < 0 || uint64_t(v) > kMaxSafe) {
      fail("clock out of range");
      return 0;
    }
    return uint64_t(v);
  }
  Id left_id() { return Id{client_.read(), clock(left_clock_)}; }
  Id right_id() { return Id{client_.read(), clock(right_clock_)}; }

  Str string() {
    uint64_t n = lens_.read();
    if (n > text_.size() - spos_) {
      fail("string column overrun");
      return {};
    }
    Str s = text_.substr(spos_, n);
    spos_ += n;
    return s;
  }

  Str key() {
    int64_t k = key_clock_.read();
    if (k < 0) {
      fail("bad key reference");
      return {};
    }
    if (uint64_t(k) < keys_.size()) return keys_[k];
    keys_.push_back(string());
    return keys_.back();
  }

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
        for (uint64_t i = 0; i < n && !error(); ++i) {
          Str j = string();
          if (j != u"undefined" && !json_valid(j)) fail("invalid JSON content");
          pool_.jsons.push_back(j);
        }
        s.len = n;
        break;
      }
      case ContentKind::binary:
        c.raw = rest_.var_bytes();
        break;
      case ContentKind::string:
        c.str = string();
        s.len = c.str.size();
        break;
      case ContentKind::embed:
        c.raw = lib0::skip_any(rest_);
        break;
      case ContentKind::format:
        c.str = key();
        c.raw = lib0::skip_any(rest_);
        break;
      case ContentKind::type:
        c.type_ref = uint8_t(std::min<uint64_t>(type_ref_.read(), 255));
        if (c.type_ref >= kTypeRefCount) fail("unknown type reference");
        if (c.type_ref == kXmlElement || c.type_ref == kXmlHook) c.str = key();
        break;
      case ContentKind::any: {
        uint64_t n = len_.read();
        c.first = uint32_t(pool_.anys.size());
        for (uint64_t i = 0; i < n && !error(); ++i) pool_.anys.push_back(lib0::skip_any(rest_));
        s.len = n;
        break;
      }
      case ContentKind::doc:
        c.str = string();
        c.raw = lib0::skip_any(rest_);
        break;
    }
    if (pool_.anys.size() > UINT32_MAX || pool_.jsons.size() > UINT32_MAX) fail("too many values");
  }

  void read_structs(Update& u) {
    std::unordered_map<uint64_t, size_t> seen;
    uint64_t total = 0;
    uint64_t n_clients = rest_.var_uint();
    for (uint64_t i = 0; i < n_clients && !error(); ++i) {
      uint64_t n = rest_.var_uint();
      ClientStructs cs;
      cs.client = client_.read();
      uint64_t clk = rest_.var_uint();
      cs.structs.reserve(std::min<uint64_t>(n, input_size_ / 2 + 64));
      for (uint64_t j = 0; j < n && !error(); ++j) {
        if (++total > max_structs_) {
          fail("too many structures for the update's size");
          break;
        }
        uint8_t info = info_.read();
        uint8_t ref = info & 0x1f;
        Struct s;
        s.clock = clk;
        if (ref == 0) {
          s.kind = StructKind::gc;
          s.len = len_.read();
        } else if (ref == 10) {
          s.kind = StructKind::skip;
          s.len = rest_.var_uint();
        } else if (ref <= 9) {
          s.kind = StructKind::item;
          s.has_origin = info & 0x80;
          s.has_right = info & 0x40;
          s.sub_flag = info & 0x20;
          if (s.has_origin) s.origin = left_id();
          if (s.has_right) s.right = right_id();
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
        if (error()) break;
        if (s.len == 0) {
          fail("zero-length structure");
          break;
        }
        if (s.len > kMaxSafe - clk) {
          fail("clock out of range");
          break;
        }
        clk += s.len;
        cs.structs.push_back(s);
      }
      if (error()) break;
      auto [it, fresh] = seen.emplace(cs.client, u.clients.size());
      if (fresh) {
        u.clients.push_back(std::move(cs));
      } else {
        u.clients[it->second] = std::move(cs);
      }
    }
  }

  void read_deletes(Update& u) {
    uint64_t n_clients = rest_.var_uint();
    for (uint64_t i = 0; i < n_clients && !error(); ++i) {
      ClientDeletes cd;
      cd.client = rest_.var_uint();
      uint64_t n = rest_.var_uint();
      uint64_t cur = 0;
      for (uint64_t j = 0; j < n && !error(); ++j) {
        uint64_t d = rest_.var_uint();
        uint64_t len = rest_.var_uint() + 1;
        if (rest_.failed()) break;
        if (d > kMaxSafe - cur || len > kMaxSafe - (cur + d)) {
          fail("delete range out of range");
          break;
        }
        cur += d;
        cd.ranges.push_back({cur, len});
        cur += len;
      }
      if (!cd.ranges.empty()) u.deletes.push_back(std::move(cd));
    }
  }

  Pool& pool_;
  lib0::Reader rest_;
  lib0::IntDiffOptRleDecoder key_clock_{{}};
  lib0::UintOptRleDecoder client_{{}};
  lib0::IntDiffOptRleDecoder left_clock_{{}};
  lib0::IntDiffOptRleDecoder right_clock_{{}};
  lib0::RleDecoder info_{{}};
  Str text_;
  size_t spos_ = 0;
  lib0::UintOptRleDecoder lens_{{}};
  lib0::RleDecoder parent_info_{{}};
  lib0::UintOptRleDecoder type_ref_{{}};
  lib0::UintOptRleDecoder len_{{}};
  std::vector<Str> keys_;
  uint64_t max_structs_ = 0;
  uint64_t input_size_ = 0;
  const char* error_ = nullptr;
};

class Encoder {
 public:
  explicit Encoder(const Pool& pool) : pool_(pool) {}

  void write_struct(const Struct& s) {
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
    info_.write(uint8_t(uint8_t(c.kind) | (s.has_origin ? 0x80 : 0) | (s.has_right ? 0x40 : 0) |
                        (s.sub_flag ? 0x20 : 0)));
    if (s.has_origin) left_id(s.origin);
    if (s.has_right) right_id(s.right);
    if (!s.has_origin && !s.has_right) {
      if (s.parent == ParentKind::root) {
        parent_info_.write(1);
        strings_.write(s.parent_name);
      } else {
        parent_info_.write(0);
        left_id(s.parent_id);
      }
      if (s.sub_flag) strings_.write(s.parent_sub);
    }
    switch (c.kind) {
      case ContentKind::deleted:
        len_.write(s.len);
        break;
      case ContentKind::json:
        len_.write(s.len);
        for (uint64_t i = 0; i < s.len; ++i) strings_.write(pool_.jsons[c.first + i]);
        break;
      case ContentKind::binary:
        rest_.var_bytes(c.raw);
        break;
      case ContentKind::string:
        strings_.write(c.str);
        break;
      case ContentKind::embed:
        rest_.bytes(c.raw);
        break;
      case ContentKind::format:
        key(c.str);
        rest_.bytes(c.raw);
        break;
      case ContentKind::type:
        type_ref_.write(c.type_ref);
        if (c.type_ref == kXmlElement || c.type_ref == kXmlHook) key(c.str);
        break;
      case ContentKind::any:
        len_.write(s.len);
        for (uint64_t i = 0; i < s.len; ++i) rest_.bytes(pool_.anys[c.first + i]);
        break;
      case ContentKind::doc:
        strings_.write(c.str);
        rest_.bytes(c.raw);
        break;
    }
  }

  void client(uint64_t c) { client_.write(c); }
  lib0::Writer& rest() { return rest_; }

  std::vector<uint8_t> finish() {
    lib0::Writer out;
    out.var_uint(0);
    out.var_bytes(key_clock_.finish());
    out.var_bytes(client_.finish());
    out.var_bytes(left_clock_.finish());
    out.var_bytes(right_clock_.finish());
    out.var_bytes(info_.bytes());
    out.var_bytes(strings_.finish());
    out.var_bytes(parent_info_.bytes());
    out.var_bytes(type_ref_.finish());
    out.var_bytes(len_.finish());
    out.bytes(rest_.buffer());
    return std::move(out.buffer());
  }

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

  const Pool& pool_;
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
};

bool is_high_surrogate(char16_t c) { return c >= 0xd800 && c <= 0xdbff; }

}  // namespace

base::Result<Update> decode_update(Bytes data, Pool& pool) { return Decoder(data, pool).run(); }

std::vector<uint8_t> encode_update(const Update& update, const Pool& pool) {
  Encoder enc(pool);
  std::vector<const ClientStructs*> clients;
  for (const auto& cs : update.clients) {
    if (!cs.structs.empty()) clients.push_back(&cs);
  }
  std::sort(clients.begin(), clients.end(), [](auto* a, auto* b) { return a->client > b->client; });
  enc.rest().var_uint(clients.size());
  for (const ClientStructs* cs : clients) {
    enc.rest().var_uint(cs->structs.size());
    enc.client(cs->client);
    enc.rest().var_uint(cs->structs.front().clock);
    for (const Struct& s : cs->structs) enc.write_struct(s);
  }
  std::vector<const ClientDeletes*> dels;
  for (const auto& cd : update.deletes) {
    if (!cd.ranges.empty()) dels.push_back(&cd);
  }
  std::sort(dels.begin(), dels.end(), [](auto* a, auto* b) { return a->client > b->client; });
  enc.rest().var_uint(dels.size());
  for (const ClientDeletes* cd : dels) {
    enc.rest().var_uint(cd->client);
    enc.rest().var_uint(cd->ranges.size());
    uint64_t cur = 0;
    for (const DeleteRange& r : cd->ranges) {
      enc.rest().var_uint(r.clock - cur);
      enc.rest().var_uint(r.len - 1);
      cur = r.clock + r.len;
    }
  }
  return enc.finish();
}

Struct slice(const Struct& s, uint64_t from, uint64_t to, uint64_t client, Pool& pool) {
  Struct out = s;
  out.clock = from;
  out.len = to - from;
  if (s.kind != StructKind::item) return out;
  uint64_t f = from - s.clock, t = to - s.clock;
  if (f > 0) {
    out.has_origin = true;
    out.origin = Id{client, from - 1};
    out.parent = ParentKind::none;
  }
  Content& c = out.content;
  switch (c.kind) {
    case ContentKind::string: {
      Str whole = s.content.str;
      c.str = whole.substr(f, t - f);
      bool fix_first = f > 0 && is_high_surrogate(whole[f - 1]);
      bool fix_last = t < whole.size() && is_high_surrogate(whole[t - 1]);
      if (fix_first || fix_last) {
        std::u16string& own = pool.texts.emplace_back(c.str);
        if (fix_first) own.front() = u'\ufffd';
        if (fix_last) own.back() = u'\ufffd';
        c.str = own;
      }
      break;
    }
    case ContentKind::json:
    case ContentKind::any:
      c.first = uint32_t(c.first + f);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace sync::yjs
}  // namespace quorvel

/*
 * Turns a snapshot record into gzip-wrapped JSON and back. Writing joins the outer members by
 * hand, lets the JSON library print the tables, and deflates the text between a fixed header and a
 * checksum trailer. Reading inflates under a size cap, parses into a tree that refuses repeated
 * keys and deep nesting, checks the shape of the fields, and last the version and the base64
 * cells. Both directions share one table of zlib functions, filled on first use, and report
 * failures as text.
 */
#include "engine/snapshot/record.hpp"

#include <zlib.h>

#include <cstring>
#include <limits>

#include "base/dynlib.hpp"
#include "base/json_reader.hpp"
#include "sync/codec.hpp"

inline namespace quorvel {
namespace sync::snapshot {
namespace {

// Copied as it stands, so nothing in front of the deflate data varies between runs or devices.
constexpr uint8_t kHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};

// zlib is opened by the first snapshot written or read: every program that
// links the engine starts without it.
struct Zlib {
  // The types come from zlib.h, so a pointer cannot drift from the real signature. The init names
  // end in an underscore because deflateInit2 and inflateInit2 are macros, which have no symbol to
  // look up.
  decltype(&::deflateInit2_) deflate_init2;
  decltype(&::deflateBound) deflate_bound;
  decltype(&::deflate) deflate;
  decltype(&::deflateEnd) deflate_end;
  decltype(&::crc32) crc32;
  decltype(&::inflateInit2_) inflate_init2;
  decltype(&::inflate) inflate;
  decltype(&::inflateEnd) inflate_end;
};

base::Result<const Zlib*> load_zlib() {
  auto lib = base::dynlib::Library::open(QUORVEL_ZLIB_SONAME, "snapshots");
  if (!lib.ok()) return lib.take_error();
  // Runs once, and threads that arrive together wait for it. The outcome is kept, even a failed
  // bind, whereas a library that would not open is tried again on the next call.
  static const base::Result<Zlib> loaded = [&]() -> base::Result<Zlib> {
    Zlib z{};
    lib->bind(z.deflate_init2, "deflateInit2_");
    lib->bind(z.deflate_bound, "deflateBound");
    lib->bind(z.deflate, "deflate");
    lib->bind(z.deflate_end, "deflateEnd");
    lib->bind(z.crc32, "crc32");
    lib->bind(z.inflate_init2, "inflateInit2_");
    lib->bind(z.inflate, "inflate");
    lib->bind(z.inflate_end, "inflateEnd");
    QV_TRY(lib->status());
    return z;
  }();
  if (!loaded.ok()) return loaded.take_error();
  return &*loaded;
}

// Line and column (from 1) of a byte offset, for the reader's messages.
std::string at_position(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(col);
}

base::Result<int64_t> read_i64(const base::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) return base::err(std::string("missing field `") + name + "`");
  // The parser marks non-negative integers as unsigned, so this branch takes the negative ones and
  // the next takes the rest up to the signed maximum. A number such as 1.0 is a float and is
  // refused.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(it->get<uint64_t>());
  }
  return base::err(std::string("invalid value for `") + name + "`: expected a signed 64-bit integer");
}

// The tree, refusing a key given twice in any object and nesting past the
// shared depth limit.
base::Result<base::json> read_tree(const std::string& text) {
  using Refusal = base::JsonTree::Refusal;
  auto tree = base::read_json_tree(text, {base::kMaxJsonDepth, /*unique_keys=*/true}, /*object_root=*/true);
  switch (tree.refusal) {
    case Refusal::None:
      return std::move(tree.value);
    case Refusal::Syntax: {
      // nlohmann's text: "[json.exception.parse_error.101] parse error at ...: reason"
      std::string what = tree.what;
      if (auto p = what.rfind(": "); p != std::string::npos) what = what.substr(p + 2);
      return base::err(what + at_position(text, tree.position > 0 ? tree.position - 1 : 0));
    }
    case Refusal::Thrown:
      return base::err(tree.what.empty() ? std::string("invalid JSON") : tree.what);
    case Refusal::Duplicate:
      return base::err("duplicate field `" + tree.key + "`");
    case Refusal::TooDeep:
      return base::err("nesting deeper than " + std::to_string(base::kMaxJsonDepth));
    case Refusal::NotObject:
      return base::err("invalid type: expected the snapshot object");
    case Refusal::Binary:
      return base::err("unexpected binary value");
  }
  return base::err("invalid JSON");
}

// The version is only read here and judged in decode(), so a record of another version must still
// have these fields in this shape to reach the version message.
base::Result<Snapshot> read_record(const std::string& text) {
  QV_ASSIGN(base::json root, read_tree(text));
  Snapshot out;
  auto v = root.find("v");
  if (v == root.end()) return base::err("missing field `v`");
  // The range is checked before the cast: 4294967297 would otherwise shrink to 1 and pass as a
  // known version.
  if (!v->is_number_integer() || (!v->is_number_unsigned() && v->get<int64_t>() < 0) ||
      v->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    return base::err("invalid value for `v`: expected an unsigned 32-bit integer");
  }
  out.v = static_cast<uint32_t>(v->get<uint64_t>());
  QV_ASSIGN(out.user_seq, read_i64(root, "user_seq"));
  QV_ASSIGN(out.taken_at_ms, read_i64(root, "taken_at_ms"));
  auto tables = root.find("tables");
  if (tables == root.end()) return base::err("missing field `tables`");
  if (!tables->is_object()) return base::err("invalid type for `tables`: expected an object");
  // Table names are not checked: an unknown one is kept in the record, and apply() looks up only
  // the tables it carries. Rows are moved out of the tree, which is not used afterwards.
  for (auto& [name, rows] : tables->items()) {
    if (!rows.is_array()) return base::err("invalid type for `tables." + name + "`: expected an array of objects");
    std::vector<base::json> list;
    list.reserve(rows.size());
    for (auto& row : rows) {
      if (!row.is_object()) return base::err("invalid type for `tables." + name + "`: expected an array of objects");
      list.push_back(std::move(row));
    }
    out.tables.emplace(name, std::move(list));
  }
  return out;
}

}  // namespace

std::string to_json_text(const Snapshot& s) {
  base::json tables = base::json::object();
  for (const auto& [name, rows] : s.tables) tables[name] = rows;
  // Written by hand to keep this member order, as a JSON object would sort the names and put
  // "tables" first.
  std::string out = "{\"v\":" + std::to_string(s.v) + ",\"user_seq\":" + std::to_string(s.user_seq) +
                    ",\"taken_at_ms\":" + std::to_string(s.taken_at_ms) + ",\"tables\":";
  // Invalid UTF-8 in a string becomes the replacement character; the default handler would throw.
  out += tables.dump(-1, ' ', false, base::json::error_handler_t::replace);
  out += '}';
  return out;
}

base::Result<Bytes> gzip(std::string_view text) {
  QV_ASSIGN(const Zlib* z, load_zlib());
  z_stream zs{};
  // Negative window bits ask for bare deflate data, since the header and trailer are added here.
  // The version and struct size are what the macro would have passed.
  if (z->deflate_init2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION, static_cast<int>(sizeof zs)) !=
      Z_OK) {
    return base::err(zs.msg ? zs.msg : "deflate init failed");
  }
  Bytes out(kHeader, kHeader + sizeof kHeader);
  const std::size_t head = out.size();
  // deflateBound is the worst case for this input, so one Z_FINISH call can finish the stream. The
  // extra 8 bytes keep room for the trailer and are held back from avail_out below.
  out.resize(head + z->deflate_bound(&zs, static_cast<uLong>(text.size())) + 8);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = out.data() + head;
  zs.avail_out = static_cast<uInt>(out.size() - head - 8);
  const int rc = z->deflate(&zs, Z_FINISH);
  // The count and message are read before deflateEnd releases the stream.
  const std::size_t written = zs.total_out;
  const std::string msg = zs.msg ? zs.msg : "deflate failed";
  z->deflate_end(&zs);
  if (rc != Z_STREAM_END) return base::err(msg);
  out.resize(head + written);
  // The gzip trailer holds the CRC of the uncompressed text, then its length. The inner call
  // returns the CRC's starting value.
  const uLong crc = z->crc32(z->crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()),
                          static_cast<uInt>(text.size()));
  const uint32_t len = static_cast<uint32_t>(text.size());
  for (uint32_t word : {static_cast<uint32_t>(crc), len}) {
    // Lowest byte first: a length of 300 is written as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  return out;
}

base::Result<std::string> gunzip(ByteView bytes, std::size_t max_out) {
  QV_ASSIGN(const Zlib* z, load_zlib());
  z_stream zs{};
  // Adding 16 makes zlib accept only the gzip wrapper and check the trailer itself; 15 allows the
  // largest window.
  if (z->inflate_init2(&zs, 16 + 15, ZLIB_VERSION, static_cast<int>(sizeof zs)) != Z_OK)
    return base::err(zs.msg ? zs.msg : "inflate init failed");
  zs.next_in = const_cast<Bytef*>(bytes.data());
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max()));
  std::string out;
  char buf[1 << 16];
  int rc = Z_OK;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = z->inflate(&zs, Z_NO_FLUSH);
    const std::size_t got = sizeof buf - zs.avail_out;
    // Tested before the append, so the text never passes the limit. With a limit of 100000, a
    // first full buffer of 65536 fits and a second one is refused, while exactly 100000 bytes are
    // allowed.
    if (out.size() + got > max_out) {
      z->inflate_end(&zs);
      return base::err("decompressed text larger than " + std::to_string(max_out) + " bytes");
    }
    // Appended before the return code is looked at, because the last bytes arrive together with
    // Z_STREAM_END.
    out.append(buf, got);
    if (rc == Z_STREAM_END) break;  // bytes after the first member are not read
    // No progress and no input left means the stream was cut short. Empty input ends here too.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      z->inflate_end(&zs);
      return base::err("unexpected end of file");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string msg = zs.msg ? zs.msg : (rc == Z_MEM_ERROR ? "out of memory" : "invalid gzip data");
      z->inflate_end(&zs);
      return base::err(msg);
    }
  }
  z->inflate_end(&zs);
  return out;
}

base::Result<Bytes> encode(const Snapshot& snapshot) { return gzip(to_json_text(snapshot)); }

base::Result<Snapshot> decode(ByteView bytes) {
  auto text = gunzip(bytes);
  if (!text.ok()) return base::err("snapshot gunzip: " + text.error());
  auto record = read_record(*text);
  if (!record.ok()) return base::err("snapshot json: " + record.error());
  Snapshot s = std::move(record).value();
  if (s.v != kVersion) {
    return base::err("snapshot version " + std::to_string(s.v) + " not understood (this app reads v" +
                     std::to_string(kVersion) + ")");
  }
  // Checked before anything reaches the database, because the bind step in apply() stores an empty
  // BLOB for base64 it cannot read. Objects without a "$b64" string pass, and are bound there as
  // JSON text.
  for (const auto& [table, rows] : s.tables) {  // std::map: name order
    for (const auto& row : rows) {
      for (const auto& [column, value] : row.items()) {  // base::json: name order
        if (!value.is_object()) continue;
        auto b = value.find("$b64");
        if (b == value.end() || !b->is_string()) continue;
        if (!codec::base64_decode(b->get_ref<const std::string&>()).ok()) {
          return base::err("snapshot: invalid base64 in " + table + "." + column);
        }
      }
    }
  }
  return s;
}

}  // namespace sync::snapshot
}  // namespace quorvel

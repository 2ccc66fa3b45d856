// The byte codecs and the update reader and writer.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sync/yjs/fixtures.hpp"
#include "sync/yjs/lib0.hpp"
#include "sync/yjs/update.hpp"
#include "sync/yjs/test_util.hpp"

namespace {

using namespace sync::yjs;
using yjs_test::hex;
using yjs_test::unhex;

// Checks the byte layer under yjs updates from the bottom up: variable-length integers, run-length
// columns, UTF-8 and UTF-16 conversion, skipping of encoded values, then whole updates through
// decode_update and encode_update. Where the expected bytes are spelled out in hex, a writer and a
// reader that share a mistake cannot pass by agreeing. A lib0 Reader records failure as a state
// that is asked for after reading. Structs refer to text held in a Pool, so an update has to be
// used with the pool it was decoded into.
TEST(Lib0, VarIntegersMatchLib0Bytes) {
  struct Case {
    // Kept apart from the magnitude because minus zero is a distinct value here ("40" against
    // "00") that a plain integer cannot hold.
    bool negative;
    uint64_t magnitude;
    const char* bytes;
  } cases[] = {
      {false, 0, "00"}, {true, 0, "40"}, {false, 63, "3f"}, {false, 64, "8001"},
      {true, 1, "41"},  {true, 200, "c803"}, {false, lib0::kMaxSafe, "bfffffffffffff1f"},
  };
  // The first byte holds a continuation bit, a sign bit and six value bits; later bytes hold
  // seven. So -200, being 3 * 64 + 8, is 8 with both flags set (c8), then 03.
  for (const auto& c : cases) {
    lib0::Writer w;
    w.var_int(c.negative, c.magnitude);
    EXPECT_EQ(hex(w.buffer()), c.bytes);
    auto bytes = unhex(c.bytes);
    lib0::Reader r(bytes);
    auto v = r.var_int();
    EXPECT_FALSE(r.failed());
    EXPECT_EQ(v.negative, c.negative);
    EXPECT_EQ(v.magnitude, c.magnitude);
  }
  lib0::Writer w;
  // Unsigned numbers have no sign bit and use seven bits from the start: 300 is 2 * 128 + 44,
  // giving 44 with the continuation bit (ac), then 02.
  w.var_uint(300);
  EXPECT_EQ(hex(w.buffer()), "ac02");
}

TEST(Lib0, ReadersFailInsteadOfOverrunning) {
  // In turn: no data, a continuation bit with nothing after it, 2^63 - 1 as a length, and a length
  // of 10 followed by one byte.
  const char* bad[] = {"", "80", "ffffffffffffffff7f", "0a01"};
  for (const char* h : bad) {
    auto bytes = unhex(h);
    lib0::Reader r(bytes);
    uint64_t n = r.var_uint();
    // Runs even when the length could not be read, so a failure must persist through later calls
    // for the single check below to see it.
    r.bytes(n);
    EXPECT_TRUE(r.failed()) << h;
  }
}

// Each column codec's writer and reader agree, and the bytes are lib0's.
TEST(Lib0, ColumnCodecsRoundTrip) {
  const std::vector<std::vector<uint64_t>> seqs = {
      {}, {0}, {5}, {0, 0, 0}, {1, 1, 2, 2, 2, 3}, {7, 0, 7, 7, 1000000, 1000000}, {uint64_t(1) << 50, 0}};
  for (const auto& seq : seqs) {
    lib0::UintOptRleEncoder u;
    lib0::IntDiffOptRleEncoder d;
    lib0::RleEncoder r;
    for (uint64_t v : seq) {
      u.write(v);
      d.write(int64_t(v));
      // This column holds bytes, so 1000000 is stored as its low eight bits, 64, and the expected
      // value is cast the same way.
      r.write(uint8_t(v));
    }
    auto ub = u.finish();
    auto db = d.finish();
    lib0::UintOptRleDecoder ud(ub);
    lib0::IntDiffOptRleDecoder dd(db);
    lib0::RleDecoder rd(r.bytes());
    for (uint64_t v : seq) {
      EXPECT_EQ(ud.read(), v);
      EXPECT_EQ(dd.read(), int64_t(v));
      EXPECT_EQ(rd.read(), uint8_t(v));
    }
    EXPECT_EQ(ud.error(), nullptr);
    EXPECT_EQ(dd.error(), nullptr);
    EXPECT_EQ(rd.error(), nullptr);
  }
  // Runs: -0 then count-2 for three zeros; diff 3 once, then diff 1 twice.
  lib0::UintOptRleEncoder u;
  for (int i = 0; i < 3; ++i) u.write(0);
  EXPECT_EQ(hex(u.finish()), "4001");
  lib0::IntDiffOptRleEncoder d;
  for (int64_t v : {3, 4, 5}) d.write(v);
  // Each number is the difference doubled, plus 1 if a count follows. The single 3 gives 6; the
  // difference 1 gives 3, and its run of two is stored as 2 - 2 = 0.
  EXPECT_EQ(hex(d.finish()), "060300");
  // The last run of an RLE column repeats forever.
  lib0::RleEncoder r;
  r.write(9);
  r.write(9);
  lib0::RleDecoder rd(r.bytes());
  // Two values were written and five are read, so the column itself does not tell how many it
  // holds.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rd.read(), 9);
}

TEST(Lib0, Utf8AsTheFatalDecoderReadsIt) {
  // c0af and e080af spell "/" in more bytes than it needs, f4908080 would be U+110000, just past
  // the last code point, and f09f98 is a four-byte character cut short.
  struct Case {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"", true},          {"41", true},       {"c3a9", true},     {"efbbbf41", true},  // BOM kept
      {"f09f9880", true},  {"c0af", false},    {"e080af", false},  {"eda080", false},   // surrogate
      {"f4908080", false}, {"c3", false},      {"80", false},      {"f09f98", false},
      // Long ASCII runs around a fault, read eight bytes at a time.
      {"4142434445464748494a4b4c4d4e4f50c3a9", true},
      {"41424344454647484980", false},
      {"414243444546474849f09f98", false},
  };
  for (const auto& c : cases) {
    auto b = unhex(c.bytes);
    EXPECT_EQ(lib0::utf8_valid(b), c.valid) << c.bytes;
    // The one-pass reader agrees, and leaves nothing behind on a fault.
    std::u16string out = u"x";
    EXPECT_EQ(lib0::append_utf16(b, out), c.valid) << c.bytes;
    std::u16string expected = u"x";
    if (c.valid) lib0::utf8_to_utf16(b, expected);
    EXPECT_EQ(out, expected) << c.bytes;
  }
  std::u16string s;
  auto b = unhex("efbbbf41f09f9880");
  lib0::utf8_to_utf16(b, s);
  EXPECT_EQ(s, u"\ufeffA\U0001F600");
}

TEST(Lib0, Utf16WrittenAsTheEncoderWritesIt) {
  struct Case {
    std::u16string in;
    const char* bytes;
  } cases[] = {
      {u"A\u00e9", "41c3a9"},
      {u"\U0001F600", "f09f9880"},
      {std::u16string(1, char16_t(0xd83d)), "efbfbd"},               // lone high surrogate
      {std::u16string{char16_t(0xde00), u'x'}, "efbfbd78"},          // lone low surrogate
      {std::u16string{char16_t(0xd83d), char16_t(0xd83d)}, "efbfbdefbfbd"},
  };
  // Each surrogate without its partner becomes U+FFFD (efbfbd), so two high ones in a row give two
  // replacements.
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    lib0::utf16_to_utf8(c.in, out);
    EXPECT_EQ(hex(out), c.bytes);
  }
}

// The string column is the UTF-8 of all strings joined, so a surrogate pair
// split between two strings is one character there.
TEST(Lib0, StringColumnEncodesTheJoinedText) {
  const char16_t hi = 0xd83d, lo = 0xde00;
  struct Case {
    std::vector<std::u16string> strings;
    const char* utf8;
  } cases[] = {
      {{u"ab", u"\u00e9"}, "6162c3a9"},
      {{std::u16string(1, hi), std::u16string(1, lo)}, "f09f9880"},
      {{std::u16string{u'a', hi}, u"", std::u16string{lo, u'b'}}, "61f09f988062"},
      {{std::u16string(1, hi), u"x"}, "efbfbd78"},
      {{u"x", std::u16string(1, hi)}, "78efbfbd"},
      {{std::u16string(1, hi), std::u16string(1, hi), std::u16string(1, lo)}, "efbfbdf09f9880"},
  };
  // A high surrogate at the end of one string cannot be settled until the next text arrives, and
  // an empty string in between must not settle it.
  for (const auto& c : cases) {
    lib0::StringEncoder enc;
    std::u16string joined;
    for (const auto& s : c.strings) {
      enc.write(s);
      joined += s;
    }
    // A high surrogate still pending here has no partner to come, so it is written as U+FFFD; the
    // bytes are read only after this.
    enc.finish();
    std::vector<uint8_t> whole;
    lib0::utf16_to_utf8(joined, whole);
    EXPECT_EQ(hex(enc.utf8()), c.utf8);
    EXPECT_EQ(hex(enc.utf8()), hex(whole));
    lib0::UintOptRleDecoder lens(enc.lens());
    // Lengths count UTF-16 units for each string, so a split pair reads back as 1 and 1 though its
    // UTF-8 is one four-byte character.
    for (const auto& str : c.strings) EXPECT_EQ(lens.read(), str.size());
  }
}

TEST(Lib0, AnyValuesAreSkippedWhole) {
  struct Case {
    const char* bytes;
    size_t span;  // 0: malformed
  } cases[] = {
      {"7f", 1},
      {"7d8001", 3},              // integer 64
      {"7b0000000000000000ff", 9},
      {"770261620a", 4},          // "ab", then a trailing byte
      {"7602016178", 0},          // object of 2 with only one entry
      {"760101617501787e", 7},    // {a: [true]}, then a trailing byte
      {"7403010203", 5},          // Uint8Array
      {"75ffffffff0f", 0},        // huge array, no items
      {"6f", 0},                  // unknown tag
      {"7702c328", 0},            // invalid UTF-8
  };
  for (const auto& c : cases) {
    auto b = unhex(c.bytes);
    lib0::Reader r(b);
    // Covers one value and leaves what follows: in 770261620a the tag, the length 2 and "ab" make
    // 4 bytes, without the final 0a.
    auto span = lib0::skip_any(r);
    if (c.span == 0) {
      EXPECT_TRUE(r.failed()) << c.bytes;
    } else {
      EXPECT_FALSE(r.failed()) << c.bytes;
      EXPECT_EQ(span.size(), c.span) << c.bytes;
    }
  }
  // Deep nesting is heap, not stack.
  std::vector<uint8_t> deep;
  // Each pair of bytes opens an array of one item, so 200,000 arrays nest around the final 126.
  for (int i = 0; i < 200000; ++i) {
    deep.push_back(117);
    deep.push_back(1);
  }
  deep.push_back(126);
  lib0::Reader r(deep);
  EXPECT_EQ(lib0::skip_any(r).size(), deep.size());
}

// Updates yjs wrote for a fresh document read and write back byte for byte.
TEST(UpdateCodec, YjsStatesRoundTrip) {
  for (const char* h : {fixtures::kPage, fixtures::kKinds, fixtures::kDepChild, fixtures::kDepBase}) {
    auto bytes = unhex(h);
    Pool pool;
    auto u = decode_update(bytes, pool);
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(hex(encode_update(*u, pool)), h);
  }
}

TEST(UpdateCodec, ReadsEveryContentKind) {
  auto bytes = unhex(fixtures::kKinds);
  Pool pool;
  auto u = decode_update(bytes, pool);
  ASSERT_TRUE(u.ok()) << u.error();
  std::set<ContentKind> kinds;
  bool gc = false;
  for (const auto& cs : u->clients) {
    for (const auto& s : cs.structs) {
      if (s.kind == StructKind::item) kinds.insert(s.content.kind);
      gc |= s.kind == StructKind::gc;
    }
  }
  EXPECT_TRUE(gc);
  // The json kind is not in this list; the next test builds it by hand.
  for (ContentKind k : {ContentKind::deleted, ContentKind::binary, ContentKind::string, ContentKind::embed,
                        ContentKind::type, ContentKind::any, ContentKind::doc}) {
    EXPECT_TRUE(kinds.count(k)) << int(k);
  }
  EXPECT_FALSE(u->deletes.empty());
}

// Updates made with our writer, to reach what yjs does not write today.
TEST(UpdateCodec, JsonAndFormatContents) {
  struct Case {
    std::u16string json;
    bool valid;
  } cases[] = {
      {u"undefined", true}, {u"1", true},         {u" [1, -2.5e+3, \"\\ud800\", {\"a\": null}] ", true},
      {u"{}", true},        {u"\"\xd800\"", true}, {u"", false},  {u"[1,]", false}, {u"{'a':1}", false},
      {u"01", false},       {u"[", false},         {u"tru", false}, {u"1 2", false}, {u"\"\\x\"", false},
  };
  for (const auto& c : cases) {
    Pool pool;
    pool.jsons.push_back(pool.add(c.json));
    Update u;
    Struct s;
    s.kind = StructKind::item;
    s.parent = ParentKind::root;
    s.parent_name = pool.add(u"list");
    s.len = 1;
    s.content.kind = ContentKind::json;
    u.clients.push_back({5, {s}});
    auto bytes = encode_update(u, pool);
    Pool read;
    // Reads into a second pool, so the result cannot lean on text left by the writing side.
    // Validity is judged here, as encode_update has already written the malformed texts too.
    auto back = decode_update(bytes, read);
    EXPECT_EQ(back.ok(), c.valid) << std::string(c.json.begin(), c.json.end());
    if (c.valid) {
      // Compares bytes because a lone surrogate, as in one of the valid cases, cannot survive
      // UTF-8 and would differ as text.
      EXPECT_EQ(hex(encode_update(*back, read)), hex(bytes));
    }
  }
}

TEST(UpdateCodec, MalformedInputsFail) {
  auto page = unhex(fixtures::kPage);
  struct Case {
    std::vector<uint8_t> bytes;
    const char* error;
  } cases[] = {
      {{}, "unexpected end of data"},
      {std::vector<uint8_t>(page.begin(), page.end() - 3), "unexpected end of data"},
      // One client of 2^40 GC structures from repeating columns.
      {unhex("0000010000000100010000000741feffffffff1f018080808080200000"), "too many structures for the update's size"},
      // A struct of content kind 11.
      {unhex("000001000000010b010000000001010000"), "unknown structure kind"},
      // A GC of length 0.
      {unhex("000001000000010001000000010001010000"), "zero-length structure"},
  };
  // The last run of a column repeats without end, so a few bytes can claim 2^40 structures
  // (808080808020 in the second-last column). The count has to be held against the input's size.
  for (const auto& c : cases) {
    Pool pool;
    auto u = decode_update(c.bytes, pool);
    ASSERT_FALSE(u.ok()) << hex(c.bytes);
    EXPECT_EQ(u.error(), c.error) << hex(c.bytes);
  }
}

TEST(UpdateCodec, SliceKeepsSurrogatesWhole) {
  Pool pool;
  Struct s;
  s.kind = StructKind::item;
  s.parent = ParentKind::root;
  s.parent_name = pool.add(u"t");
  s.content.kind = ContentKind::string;
  s.content.str = pool.add(u"a\U0001F600b");  // 4 UTF-16 units
  s.clock = 10;
  s.len = 4;
  // The item covers clocks 10 to 13: a, the two surrogates, b. A cut at 12 falls between the
  // surrogates, so each half gets U+FFFD in place of its part.
  Struct left = slice(s, 10, 12, 9, pool);
  Struct right = slice(s, 12, 14, 9, pool);
  EXPECT_EQ(pool.str(left.content.str), u"a\ufffd");
  EXPECT_EQ(pool.str(right.content.str), u"\ufffdb");
  EXPECT_EQ(left.parent, ParentKind::root);
  EXPECT_EQ(pool.str(left.parent_name), u"t");
  // A slice that starts inside the item names the unit before it as origin, 12 - 1 = 11 of client
  // 9, and carries no parent. The left slice starts where the item does and keeps its parent.
  EXPECT_TRUE(right.has_origin);
  EXPECT_EQ(right.origin, (Id{9, 11}));
  EXPECT_EQ(right.parent, ParentKind::none);
  // Clocks 11 and 12 hold the complete pair, so nothing is replaced.
  EXPECT_EQ(pool.str(slice(s, 11, 13, 9, pool).content.str), u"\U0001F600");
  // The whole string is untouched by the copies.
  EXPECT_EQ(pool.str(s.content.str), u"a\U0001F600b");
}

}  // namespace

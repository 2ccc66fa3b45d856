// sync::yjs::apply_update: failures, pending structures and garbage
// collection. The differential test (tests/node/yjs_diff.mjs) checks the
// fold against yjs on random histories; these are the fixed cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sync/yjs/fixtures.hpp"
#include "sync/yjs/test_util.hpp"
#include "sync/yjs/update.hpp"
#include "sync/yjs/yjs.hpp"

namespace {

using namespace sync::yjs;
using yjs_test::hex;
using yjs_test::unhex;

std::vector<uint8_t> fold(std::optional<std::vector<uint8_t>> state, const std::vector<uint8_t>& update) {
  std::optional<std::span<const uint8_t>> s;
  if (state) s = std::span<const uint8_t>(*state);
  auto r = apply_update(s, update);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : std::vector<uint8_t>{};
}

TEST(ApplyUpdate, Failures) {
  auto page = unhex(fixtures::kPage);
  std::vector<uint8_t> empty;
  std::vector<uint8_t> junk = {0x00, 0x05, 0x01};
  struct Case {
    std::optional<std::vector<uint8_t>> state;
    std::vector<uint8_t> update;
    const char* error;
  } cases[] = {
      // Zero bytes are a state like any other, and do not decode (as in yjs).
      {empty, page, "prior state decode: unexpected end of data"},
      // A bad state fails even beside a good update; the update is not read.
      {junk, page, "prior state decode: unexpected end of data"},
      {junk, junk, "prior state decode: unexpected end of data"},
      {page, junk, "update decode: unexpected end of data"},
      {std::nullopt, empty, "update decode: unexpected end of data"},
  };
  for (const auto& c : cases) {
    std::optional<std::span<const uint8_t>> s;
    if (c.state) s = std::span<const uint8_t>(*c.state);
    auto r = apply_update(s, c.update);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ApplyUpdate, NoStateAnswersTheUpdateAsAWholeState) {
  for (const char* h : {fixtures::kPage, fixtures::kKinds}) {
    EXPECT_EQ(hex(fold(std::nullopt, unhex(h))), h);
  }
  // An empty document, written as yjs writes one.
  EXPECT_EQ(hex(fold(std::nullopt, unhex("00000000000001000000000000"))), "00000000000001000000000000");
}

TEST(ApplyUpdate, PendingStructuresAreKeptUntilTheirDependencyArrives) {
  auto base = unhex(fixtures::kDepBase);
  auto child = unhex(fixtures::kDepChild);
  // Alone the child's insert cannot integrate; it is kept as yjs keeps it.
  auto pending = fold(std::nullopt, child);
  EXPECT_EQ(hex(pending), fixtures::kDepPending);
  // Its dependency completes it: the same state as folding in causal order.
  EXPECT_EQ(hex(fold(pending, base)), hex(fold(base, child)));
}

TEST(ApplyUpdate, FoldingAnUpdateTwiceChangesNothing) {
  auto base = unhex(fixtures::kDepBase);
  auto child = unhex(fixtures::kDepChild);
  auto once = fold(base, child);
  EXPECT_EQ(hex(fold(once, child)), hex(once));
  EXPECT_EQ(hex(fold(once, base)), hex(once));
  auto kinds = unhex(fixtures::kKinds);
  EXPECT_EQ(hex(fold(kinds, kinds)), fixtures::kKinds);
}

// Small updates built with our writer: one root text "t" per client.
struct Builder {
  Pool pool;
  Update u;
  Struct& item(uint64_t client, uint64_t clock, std::u16string_view text) {
    ClientStructs* cs = nullptr;
    for (auto& c : u.clients) {
      if (c.client == client) cs = &c;
    }
    if (!cs) cs = &u.clients.emplace_back(ClientStructs{client, {}});
    Struct s;
    s.kind = StructKind::item;
    s.clock = clock;
    s.len = text.size();
    s.parent = ParentKind::root;
    s.parent_name = pool.add(u"t");
    s.content.kind = ContentKind::string;
    s.content.str = pool.add(text);
    cs->structs.push_back(s);
    return cs->structs.back();
  }
  Struct& gc(uint64_t client, uint64_t clock, uint64_t len) {
    Struct& s = item(client, clock, std::u16string(len, u'x'));
    s = Struct{};
    s.clock = clock;
    s.len = len;
    return s;
  }
  // An XML element named `name` under the root.
  Struct& element(uint64_t client, uint64_t clock, std::u16string_view name) {
    Struct& s = item(client, clock, u"p");
    s.content = Content{};
    s.content.kind = ContentKind::type;
    s.content.type_ref = kXmlElement;
    s.content.str = pool.add(name);
    return s;
  }
  void del(uint64_t client, uint64_t clock, uint64_t len) { u.deletes.push_back({client, {{clock, len}}}); }
  std::vector<uint8_t> bytes() { return encode_update(u, pool); }
};

// What a state holds, per client (highest first): its structures and delete ranges.
std::string shape(const std::vector<uint8_t>& state) {
  Pool pool;
  auto u = decode_update(state, pool);
  if (!u) return "error: " + u.error();
  std::string out;
  for (const auto& cs : u->clients) {
    out += std::to_string(cs.client) + ":";
    for (const auto& s : cs.structs) {
      if (s.kind == StructKind::gc) out += " gc" + std::to_string(s.len);
      if (s.kind == StructKind::skip) out += " skip" + std::to_string(s.len);
      if (s.kind == StructKind::item && s.content.kind == ContentKind::deleted) out += " del" + std::to_string(s.len);
      if (s.kind == StructKind::item && s.content.kind == ContentKind::string) {
        Str str = pool.str(s.content.str);
        out += " \"" + std::string(str.begin(), str.end()) + "\"";
      }
    }
    out += ";";
  }
  for (const auto& cd : u->deletes) {
    out += " ds" + std::to_string(cd.client) + ":";
    for (const auto& r : cd.ranges) out += " " + std::to_string(r.clock) + "+" + std::to_string(r.len);
  }
  return out;
}

TEST(ApplyUpdate, GarbageCollectionAndOverlaps) {
  // Deleted text of integrated items loses its content; the item is split
  // at the edges of the deletion.
  {
    Builder a;
    a.item(1, 0, u"abcdef");
    a.del(1, 2, 2);
    EXPECT_EQ(shape(fold(std::nullopt, a.bytes())), "1: \"ab\" del2 \"ef\"; ds1: 2+2");
  }
  // A deletion of a pending item is kept, and so is its content.
  {
    Builder a;
    a.item(2, 0, u"xy").has_origin = true;
    a.u.clients[0].structs[0].origin = Id{1, 4};
    a.del(2, 0, 1);
    EXPECT_EQ(shape(fold(std::nullopt, a.bytes())), "2: \"xy\"; ds2: 0+1");
  }
  // Overlaps: the state's piece wins, the update's overhang is sliced on.
  {
    Builder s, u;
    s.item(1, 0, u"abc");
    u.item(1, 0, u"abcdef");
    EXPECT_EQ(shape(fold(s.bytes(), u.bytes())), "1: \"abc\" \"def\";");
  }
  // A GC range of the update does not beat the state's pending items of the
  // same clocks: yjs never retries them (client 1 never arrives), and when it
  // writes its state the pending copies win over the GC range.
  {
    Builder s, u;
    s.item(2, 0, u"pq").has_origin = true;
    s.u.clients[0].structs[0].origin = Id{1, 9};
    s.item(2, 2, u"r");
    u.gc(2, 0, 2);
    u.del(2, 2, 1);
    EXPECT_EQ(shape(fold(s.bytes(), u.bytes())), "2: \"pq\" \"r\"; ds2: 0+3");
  }
  // Gaps are written as skips and block what follows them.
  {
    Builder a;
    a.item(3, 0, u"a");
    Struct& skip = a.gc(3, 1, 4);
    skip.kind = StructKind::skip;
    a.item(3, 5, u"b");
    a.del(3, 5, 1);
    EXPECT_EQ(shape(fold(std::nullopt, a.bytes())), "3: \"a\" skip4 \"b\"; ds3: 5+1");
  }
}

// Delete ranges of one client, in as many entries as the two inputs hold,
// come out sorted and merged, and cut the client's text where they fall.
TEST(ApplyUpdate, DeleteRangesMergeAcrossEntries) {
  struct Case {
    std::vector<DeleteRange> state, update;  // an entry each
    const char* shape;
  } cases[] = {
      {{}, {{4, 2}}, "7: \"abcd\" del2 \"ghijkl\"; ds7: 4+2"},
      {{{4, 2}}, {{0, 1}}, "7: del1 \"bcd\" del2 \"ghijkl\"; ds7: 0+1 4+2"},
      {{{4, 2}, {0, 3}}, {{2, 2}}, "7: del6 \"ghijkl\"; ds7: 0+6"},
      {{{0, 10}}, {{2, 2}, {9, 3}, {20, 1}}, "7: del12; ds7: 0+12 20+1"},
  };
  for (const auto& c : cases) {
    Builder state, update;
    state.item(7, 0, u"abcdefghijkl");
    for (auto r : c.state) state.del(7, r.clock, r.len);
    for (auto r : c.update) update.del(7, r.clock, r.len);
    EXPECT_EQ(shape(fold(state.bytes(), update.bytes())), c.shape);
  }
}

// Each client writes after the one before it. With the first one there,
// everything integrates and the deletions drop all the text; without it,
// nothing does and all of it is kept.
TEST(ApplyUpdate, DependenciesAcrossManyClients) {
  for (int n : {3, 9, 20}) {
    for (bool with_first : {true, false}) {
      Builder a;
      std::string expected, ranges;
      for (int c = n; c >= 1; --c) {
        if (c == 1 && !with_first) continue;
        Struct& s = a.item(uint64_t(c) * 10, 0, u"ab");
        if (c > 1) {
          s.has_origin = true;
          s.origin = Id{uint64_t(c - 1) * 10, 1};
        }
        a.del(uint64_t(c) * 10, 0, 2);
        expected += std::to_string(c * 10) + (with_first ? ": del2;" : ": \"ab\";");
        ranges += " ds" + std::to_string(c * 10) + ": 0+2";
      }
      EXPECT_EQ(shape(fold(std::nullopt, a.bytes())), expected + ranges) << n << " " << with_first;
    }
  }
}

// Client 1 writes a deleted paragraph, then texts of varied lengths, every
// other one inside the paragraph; client 2 inserts after random clocks of
// those texts. An insert ends up a GC range exactly when the text holding
// its origin is inside the paragraph.
TEST(ApplyUpdate, OriginsAreFoundAmongTextsOfAnyLength) {
  Builder a;
  a.element(1, 0, u"paragraph");
  a.del(1, 0, 1);
  std::vector<std::pair<uint64_t, bool>> texts;  // start clock, inside the paragraph
  uint64_t clock = 1;
  for (int j = 0; j < 200; ++j) {
    uint64_t len = 1 + uint64_t(j * 7 % 9);
    Struct& t = a.item(1, clock, std::u16string(len, u'a'));
    if (j % 2 == 1) {
      t.parent = ParentKind::id;
      t.parent_id = Id{1, 0};
    }
    texts.push_back({clock, j % 2 == 1});
    clock += len;
  }
  std::mt19937_64 rng(7);
  std::vector<bool> expect_gc;
  for (uint64_t k = 0; k < 300; ++k) {
    uint64_t at = 1 + rng() % (clock - 1);
    auto it = std::upper_bound(texts.begin(), texts.end(), at, [](uint64_t c, const auto& t) { return c < t.first; });
    expect_gc.push_back((it - 1)->second);
    Struct& s = a.item(2, k, u"b");
    s.has_origin = true;
    s.origin = Id{1, at};
  }
  auto folded = fold(std::nullopt, a.bytes());
  Pool pool;
  auto u = decode_update(folded, pool);
  ASSERT_TRUE(u.ok()) << u.error();
  std::vector<bool> gc(300, false);
  for (const auto& cs : u->clients) {
    if (cs.client != 2) continue;
    for (const auto& s : cs.structs) {
      for (uint64_t c = s.clock; c < s.end() && c < gc.size(); ++c) gc[c] = s.kind == StructKind::gc;
    }
  }
  EXPECT_EQ(gc, expect_gc);
}

// A thread's folds share working memory; none sees what another left there,
// failed ones included.
TEST(ApplyUpdate, FoldsOnOneThreadAreIndependent) {
  Builder big;  // grows the memory the later folds run in
  for (uint64_t i = 0; i < 3000; ++i) {
    Struct& s = big.item(5 + i % 3, (i / 3) * 2, u"xy");
    if (i >= 3) {
      s.has_origin = true;
      s.origin = Id{5 + (i - 3) % 3, ((i - 3) / 3) * 2 + 1};
    }
    if (i % 7 == 0) big.del(5 + i % 3, (i / 3) * 2, 1);
  }
  std::vector<uint8_t> junk = {0x00, 0x05, 0x01};
  struct Case {
    std::optional<std::vector<uint8_t>> state;
    std::vector<uint8_t> update;
  } cases[] = {
      {std::nullopt, big.bytes()},
      {unhex(fixtures::kDepBase), unhex(fixtures::kDepChild)},
      {unhex(fixtures::kPage), junk},
      {std::nullopt, unhex(fixtures::kDepChild)},
      {big.bytes(), unhex(fixtures::kKinds)},
      {unhex(fixtures::kKinds), unhex(fixtures::kPage)},
  };
  auto run = [](const Case& c) {
    std::optional<std::span<const uint8_t>> s;
    if (c.state) s = std::span<const uint8_t>(*c.state);
    auto r = apply_update(s, c.update);
    return r ? hex(*r) : "error: " + r.error();
  };
  // Each on a thread of its own, then all on this one, twice, in two orders.
  std::vector<std::string> alone;
  for (const auto& c : cases) std::thread([&] { alone.push_back(run(c)); }).join();
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      size_t k = round == 0 ? i : std::size(cases) - 1 - i;
      EXPECT_EQ(run(cases[k]), alone[k]) << "case " << k << " round " << round;
    }
  }
}

// The text of `client`'s live string items in a state, in clock order.
std::u16string text_of(const std::vector<uint8_t>& state, uint64_t client) {
  Pool pool;
  auto u = decode_update(state, pool);
  if (!u) return u"error";
  std::u16string out;
  for (const auto& cs : u->clients) {
    if (cs.client != client) continue;
    for (const auto& s : cs.structs) {
      if (s.kind == StructKind::item && s.content.kind == ContentKind::string) {
        Str str = pool.str(s.content.str);
        out.append(str.begin(), str.end());
      }
    }
  }
  return out;
}

// Where both inputs hold a string at the same clocks, cut differently inside
// a surrogate pair, the answer keeps the copy yjs integrates first: where the
// state's copy waits on a gap, the update's, as far as that integrates before
// the state's pending structures are retried. Client 1 types "ab😀" (clocks
// 0-3); the update's copy of the emoji was cut in two. Expected texts are
// what yjs reads from its own fold of the same bytes.
TEST(ApplyUpdate, OverlapsKeepTheCopyIntegratedFirst) {
  auto halves = [](Builder& b, bool with_second) {
    Struct& first = b.item(1, 2, u"\ufffd");
    first.has_origin = true;
    first.origin = Id{1, 1};
    if (!with_second) return;
    Struct& second = b.item(1, 3, u"\ufffd");
    second.has_origin = true;
    second.origin = Id{1, 2};
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> state, update;
    std::u16string text;
    uint64_t client = 1;  // whose text
  };
  std::vector<Case> cases;
  {
    // The state's emoji waits for clocks 0-1: the update's copy integrates first.
    Builder s, u;
    Struct& e = s.item(1, 2, u"😀");
    e.has_origin = true;
    e.origin = Id{1, 1};
    u.item(1, 0, u"ab");
    halves(u, true);
    cases.push_back({"pending state", s.bytes(), u.bytes(), u"ab\ufffd\ufffd"});
  }
  {
    // The update integrates up to its gap; the rest of the state's pending
    // emojis is cut there when it is retried.
    Builder s, u;
    s.item(1, 0, u"a");
    s.gc(1, 1, 1).kind = StructKind::skip;
    Struct& e = s.item(1, 2, u"😀😀");
    e.has_origin = true;
    e.origin = Id{1, 1};
    Struct& b = u.item(1, 1, u"b");
    b.has_origin = true;
    b.origin = Id{1, 0};
    halves(u, false);
    Struct& skip = u.gc(1, 3, 2);
    skip.kind = StructKind::skip;
    Struct& last = u.item(1, 5, u"\ufffd");
    last.has_origin = true;
    last.origin = Id{1, 4};
    cases.push_back({"update up to a gap", s.bytes(), u.bytes(), u"ab\ufffd\ufffd😀"});
  }
  {
    // The state's text under client 1's type waits for it, and client 1's
    // next item for clock 4. The update brings the type and a copy of the
    // text, and the state deletes the type: the update's copy becomes GC,
    // but the update does not reach clock 4, so yjs never retries the
    // state's copy, which stays pending and is what it writes (the same
    // bytes as ours).
    Builder s, u;
    for (Builder* b : {&s, &u}) {
      Struct& text = b->item(2, 0, u"ab");
      text.parent = ParentKind::id;
      text.parent_id = Id{1, 0};
    }
    s.item(1, 5, u"z");
    s.del(1, 0, 1);
    u.element(1, 0, u"paragraph");
    cases.push_back({"state not retried", s.bytes(), u.bytes(), u"ab", 2});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(fold(c.state, c.update), c.client), c.text) << c.name;
  }
}

TEST(ApplyUpdate, EverythingUnderADeletedTypeBecomesGc) {
  Builder a;
  // Client 1: a paragraph type at clock 0 under the root, deleted.
  a.element(1, 0, u"paragraph");
  a.del(1, 0, 1);
  // Client 2: text inside it, then text after that (parent by origin).
  Struct& t = a.item(2, 0, u"secret");
  t.parent = ParentKind::id;
  t.parent_id = Id{1, 0};
  Struct& more = a.item(2, 6, u" words");
  more.has_origin = true;
  more.origin = Id{2, 5};
  EXPECT_EQ(shape(fold(std::nullopt, a.bytes())), "2: gc12;1: del1; ds2: 0+12 ds1: 0+1");
}

}  // namespace

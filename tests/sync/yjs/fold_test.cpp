// sync::yjs::apply_update: failures, pending structures and garbage
// collection. The differential test (tests/node/yjs_diff.mjs) checks the
// fold against yjs on random histories; these are the fixed cases.
#include <gtest/gtest.h>

#include <optional>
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
    s.parent_name = u"t";
    s.content.kind = ContentKind::string;
    s.content.str = pool.texts.emplace_back(text);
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
        out += " \"" + std::string(s.content.str.begin(), s.content.str.end()) + "\"";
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
  // A GC range beats a pending item of the same clocks: it needs nothing,
  // so the client's later structures can integrate behind it.
  {
    Builder s, u;
    s.item(2, 0, u"pq").has_origin = true;
    s.u.clients[0].structs[0].origin = Id{1, 9};
    s.item(2, 2, u"r");
    u.gc(2, 0, 2);
    u.del(2, 2, 1);
    EXPECT_EQ(shape(fold(s.bytes(), u.bytes())), "2: gc2 del1; ds2: 0+3");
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

TEST(ApplyUpdate, EverythingUnderADeletedTypeBecomesGc) {
  Builder a;
  // Client 1: a paragraph type at clock 0 under the root, deleted.
  Struct& p = a.item(1, 0, u"p");
  p.content = Content{};
  p.content.kind = ContentKind::type;
  p.content.type_ref = kXmlElement;
  p.content.str = u"paragraph";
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

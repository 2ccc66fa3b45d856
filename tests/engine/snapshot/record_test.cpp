/*
 * Pins down the byte format of a snapshot record: JSON text with sorted keys inside a single gzip
 * member. A record goes through to_json_text and gzip on the way out, and through gunzip, JSON
 * checks, a version check and a base64 check on the way in. The tests compare exact bytes and
 * exact error texts, so a change in either shows up here. They also cover the size limit on
 * decompression and what happens when zlib cannot be loaded.
 */
#include "engine/snapshot/record.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>

#include "base/dynlib.hpp"

using sync::snapshot::Snapshot;
namespace snapshot = sync::snapshot;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes gz(std::string_view text) { return *snapshot::gzip(text); }

// A record with fixed values, the time included, so its text and bytes can be compared literally.
// It has empty tables, a null and a binary column.
Snapshot sample() {
  Snapshot s;
  s.user_seq = 42;
  s.taken_at_ms = 1700000000000;
  // Inserted out of byte order on purpose.
  s.tables["shared_objects"] = {};
  s.tables["settings"] = {base::json{{"value", "dark"}, {"key", "theme"}, {"applied_hlc_ts", 7}}};
  s.tables["pages"] = {base::json{{"yjs_state", {{"$b64", "AAEC"}}}, {"id", "p1"}, {"content_json", nullptr}}};
  s.tables["lineages"] = {};
  return s;
}

TEST(SnapshotRecord, HeaderTrailerAndRoundTrip) {
  const Snapshot s = sample();
  auto bytes = snapshot::encode(s);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  // The ten bytes of the gzip header: magic number, deflate, no flags, a zero modification time,
  // no extra flags and an unknown operating system. With no time or platform in it, the same
  // record gives the same bytes on different devices.
  const Bytes head(bytes->begin(), bytes->begin() + 10);
  EXPECT_EQ(head, (Bytes{0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}));

  const std::string text = snapshot::to_json_text(s);
  EXPECT_EQ(text,
            R"({"v":1,"user_seq":42,"taken_at_ms":1700000000000,"tables":{"lineages":[],"pages":[)"
            R"({"content_json":null,"id":"p1","yjs_state":{"$b64":"AAEC"}}],"settings":[)"
            R"({"applied_hlc_ts":7,"key":"theme","value":"dark"}],"shared_objects":[]}})");
  const std::size_t n = bytes->size();
  // Reads four bytes, lowest first, as gzip stores its trailer. Each byte is widened before the
  // shift, because a byte promoted to int could overflow when shifted by 24.
  auto le32 = [&](std::size_t at) {
    return uint32_t((*bytes)[at]) | uint32_t((*bytes)[at + 1]) << 8 | uint32_t((*bytes)[at + 2]) << 16 |
           uint32_t((*bytes)[at + 3]) << 24;
  };
  // The last eight bytes are the CRC of the uncompressed text followed by its length, hence n - 8
  // and n - 4.
  EXPECT_EQ(le32(n - 8), crc32(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
  EXPECT_EQ(le32(n - 4), text.size());

  auto back = snapshot::decode(*bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->v, 1u);
  EXPECT_EQ(back->user_seq, 42);
  EXPECT_EQ(back->taken_at_ms, 1700000000000);
  EXPECT_EQ(snapshot::to_json_text(*back), text);
  EXPECT_EQ(*snapshot::encode(*back), *bytes);  // same record, same bytes
}

TEST(SnapshotRecord, DecodeRefusals) {
  Bytes corrupt_crc = gz(R"({"v":1,"user_seq":1,"taken_at_ms":1,"tables":{}})");
  // Hits the first CRC byte. The compressed data stays intact, so the text inflates completely and
  // only the final check fails.
  corrupt_crc[corrupt_crc.size() - 8] ^= 0xFF;
  Bytes truncated = gz(R"({"v":1,"user_seq":1,"taken_at_ms":1,"tables":{}})");
  // Cuts three of the four length bytes, so the text and its CRC are complete but the member never
  // ends.
  truncated.resize(truncated.size() - 3);
  const struct {
    const char* name;
    // The inputs go from the outer layer inwards. 9223372036854775808 is one more than a signed
    // 64-bit integer holds. "QQ" lacks its padding. In "QR==" the R stands for 17, or 010001,
    // whose last four bits belong to no byte and must be zero; in "QQ==" they are.
    Bytes input;
    // Compared in full. The prefix names the layer that refused: gunzip, json, or the snapshot's
    // own checks.
    std::string error;
  } cases[] = {
      {"not gzip", Bytes{'{', '}'}, "snapshot gunzip: incorrect header check"},
      {"empty", Bytes{}, "snapshot gunzip: unexpected end of file"},
      {"crc", corrupt_crc, "snapshot gunzip: incorrect data check"},
      {"truncated", truncated, "snapshot gunzip: unexpected end of file"},
      {"empty object", gz("{}"), "snapshot json: missing field `v`"},
      {"no tables", gz(R"({"v":1,"user_seq":1,"taken_at_ms":1})"), "snapshot json: missing field `tables`"},
      {"duplicate", gz(R"({"v":1,"v":1,"user_seq":1,"taken_at_ms":1,"tables":{}})"),
       "snapshot json: duplicate field `v`"},
      {"duplicate in row", gz(R"({"v":1,"user_seq":1,"taken_at_ms":1,"tables":{"pages":[{"id":"a","id":"b"}]}})"),
       "snapshot json: duplicate field `id`"},
      {"negative v", gz(R"({"v":-1,"user_seq":1,"taken_at_ms":1,"tables":{}})"),
       "snapshot json: invalid value for `v`: expected an unsigned 32-bit integer"},
      {"seq too large", gz(R"({"v":1,"user_seq":9223372036854775808,"taken_at_ms":1,"tables":{}})"),
       "snapshot json: invalid value for `user_seq`: expected a signed 64-bit integer"},
      {"fraction", gz(R"({"v":1,"user_seq":1,"taken_at_ms":1.5,"tables":{}})"),
       "snapshot json: invalid value for `taken_at_ms`: expected a signed 64-bit integer"},
      {"rows not objects", gz(R"({"v":1,"user_seq":1,"taken_at_ms":1,"tables":{"pages":[1]}})"),
       "snapshot json: invalid type for `tables.pages`: expected an array of objects"},
      {"syntax", gz("{\"v\":1,\n\"user_seq\":}"),
       "snapshot json: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal at line 2 column 12"},
      {"version", gz(R"({"v":2,"user_seq":1,"taken_at_ms":1,"tables":{}})"),
       "snapshot version 2 not understood (this app reads v1)"},
      {"unpadded base64", gz(R"({"v":1,"user_seq":1,"taken_at_ms":1,"tables":{"pages":[{"yjs_state":{"$b64":"QQ"}}]}})"),
       "snapshot: invalid base64 in pages.yjs_state"},
      {"stray bits", gz(R"({"v":1,"user_seq":1,"taken_at_ms":1,"tables":{"z":[{"b":{"$b64":"QR=="}}]}})"),
       "snapshot: invalid base64 in z.b"},
  };
  for (const auto& c : cases) {
    auto r = snapshot::decode(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(SnapshotRecord, DecodeAccepts) {
  // What the reader lets through: valid base64, a "$b64" whose value is no string or that sits
  // inside an array, an unknown top-level field, a negative number and an unknown table. Such
  // extras do not make a record unreadable.
  const char* cases[] = {
      R"({"v":1,"user_seq":1,"taken_at_ms":1,"tables":{"pages":[{"yjs_state":{"$b64":"QQ=="}}]}})",
      R"({"v":1,"user_seq":1,"taken_at_ms":1,"tables":{"pages":[{"a":{"$b64":5},"b":[{"$b64":"!"}]}]}})",
      R"({"v":1,"user_seq":1,"taken_at_ms":1,"tables":{},"later":{"anything":[1,2]}})",
      R"({"v":1,"user_seq":-3,"taken_at_ms":1,"tables":{"not_a_table":[{}]}})",
  };
  for (const char* text : cases) {
    auto r = snapshot::decode(gz(text));
    EXPECT_TRUE(r.ok()) << text << ": " << r.error();
  }
  // Bytes after the first gzip member are never read.
  Bytes two = gz(R"({"v":1,"user_seq":5,"taken_at_ms":1,"tables":{}})");
  const Bytes junk = {0xDE, 0xAD};
  two.insert(two.end(), junk.begin(), junk.end());
  auto r = snapshot::decode(two);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->user_seq, 5);
}

TEST(SnapshotRecord, GunzipStopsPastItsLimit) {
  // 1 << 20 is 1048576 characters. A limit of 1048575 refuses them and a limit of 1048576 accepts
  // them, so the limit itself is still allowed.
  const std::string big(1 << 20, ' ');
  auto capped = snapshot::gunzip(gz(big), (1 << 20) - 1);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error(), "decompressed text larger than 1048575 bytes");
  EXPECT_TRUE(snapshot::gunzip(gz(big), 1 << 20).ok());
  EXPECT_EQ(snapshot::kMaxJsonBytes, std::size_t{1} << 30);
}

}  // namespace

namespace {

// zlib is opened by the first snapshot: without it each step says so and
// names the library; once it can be opened, the same bytes read back.
TEST(SnapshotRecord, WithoutZlibEachStepSaysSo) {
  // Encoded while zlib can still be loaded, so that the later decode fails because of the library
  // and not because of its input.
  const Bytes bytes = *snapshot::encode(sample());
  base::dynlib::refuse_for_tests("libz.so");
  auto written = snapshot::encode(sample());
  auto read = snapshot::decode(bytes);
  // Lifted before the first ASSERT. A failed one leaves the test at once and would otherwise keep
  // zlib refused for the tests after it.
  base::dynlib::refuse_for_tests("");
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().starts_with("could not load libz.so")) << written.error();
  EXPECT_NE(written.error().find("(needed for snapshots)"), std::string::npos) << written.error();
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().starts_with("snapshot gunzip: could not load libz.so")) << read.error();
  EXPECT_TRUE(snapshot::decode(bytes).ok());
}

}  // namespace

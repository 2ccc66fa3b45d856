// The attachment_blob payload: builders, writer, strict readers, the form
// test and reassembly of inline payloads.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "sync/codec.hpp"
#include "sync/wire/attachment_blob.hpp"
#include "sync_test_util.hpp"

namespace {

namespace ab = sync::wire::attachment_blob;
using sync_test::Bytes;

// The two values differ, so a builder or reader that swapped the hash and the object key would be
// caught.
const std::string kHash(64, 'a');
const std::string kObject(64, 'b');

TEST(SyncAttachmentBlob, ReferencePayloadRoundTrip) {
  // The builder takes no filename, so it is set afterwards.
  ab::AttachmentBlobPayload p = ab::build_reference_payload(kHash, "image/png", 1234, kObject, 3, 0);
  p.filename = "cat.png";
  EXPECT_EQ(p.form(), ab::Form::Reference);
  const base::json v = p.to_value();
  // Pins the exact text: keys in sorted order, no white space, an empty chunks_b64 still written,
  // and no "revoked" key.
  EXPECT_EQ(base::canonical_dump(v),
            "{\"blob_hash\":\"" + kHash +
                "\",\"chunks_b64\":[],\"filename\":\"cat.png\",\"hlc_ts\":0,\"mime_type\":\"image/png\","
                "\"object_epoch\":3,\"object_key\":\"" + kObject + "\",\"op\":\"attachment_blob\",\"size_bytes\":1234}");
  EXPECT_EQ(*ab::AttachmentBlobPayload::from_value(v), p);
  EXPECT_EQ(*ab::AttachmentBlobPayload::from_slice(base::canonical_dump(v)), p);

  const auto no_name = ab::build_reference_payload(kHash, std::nullopt, 5, kObject, 0, 7).to_value();
  // Absent optionals are written in two ways: filename and revoked are left out, while mime_type
  // stays as an explicit null.
  EXPECT_FALSE(no_name.contains("filename"));
  EXPECT_FALSE(no_name.contains("revoked"));
  EXPECT_TRUE(no_name["mime_type"].is_null());
}

TEST(SyncAttachmentBlob, RevocationPayload) {
  // Takes no epoch, unlike the reference builder. The key is still written, as null, and the
  // object key is what makes the revoked flag count.
  const auto p = ab::build_revocation_payload(kHash, std::nullopt, 10, kObject, 0);
  EXPECT_EQ(p.form(), ab::Form::Revocation);
  const base::json v = p.to_value();
  EXPECT_TRUE(v["object_epoch"].is_null());
  EXPECT_EQ(v["revoked"], true);
  EXPECT_EQ(*ab::AttachmentBlobPayload::from_value(v), p);
}

TEST(SyncAttachmentBlob, ReadingRules) {
  // The five required keys without their braces, so a case can add keys on either side. It is 143
  // bytes long: with braces the object fills bytes 0 to 144, a space is byte 145, and the second
  // "{" in the trailing bytes case is therefore reported at byte 146.
  const std::string req = "\"op\":\"attachment_blob\",\"blob_hash\":\"" + kHash +
                          "\",\"size_bytes\":5,\"chunks_b64\":[],\"hlc_ts\":9";
  struct Case {
    const char* what;
    std::string json;
    std::string error;  // "" when it reads
    // Checked only for cases that read.
    ab::Form form = ab::Form::Reference;
  };
  // A revoked flag without an object key does not make a revocation; the chunks then decide
  // between inline and reference. A key counts as seen even when its value was null, so repeating
  // it is a duplicate. Wrong types are reported before missing fields: {"op":null} names the type
  // of op although four other keys are absent.
  const Case cases[] = {
      {"required keys only", "{" + req + "}", ""},
      {"white space after", "{" + req + "}\r\n\t ", ""},
      {"unknown keys of any type", "{" + req + ",\"x\":{\"y\":[1,{}]},\"Op\":5,\"z\":null}", ""},
      {"null optionals", "{" + req + ",\"mime_type\":null,\"object_key\":null,\"object_epoch\":null,"
                                     "\"revoked\":null,\"filename\":null}", ""},
      {"revoked false", "{" + req + ",\"revoked\":false,\"object_key\":\"k\"}", ""},
      {"revoked without key", "{" + req + ",\"revoked\":true}", "", ab::Form::Reference},
      {"revoked without key, with chunks",
       "{\"op\":\"attachment_blob\",\"blob_hash\":\"h\",\"size_bytes\":1,\"chunks_b64\":[\"QQ==\"],\"hlc_ts\":1,"
       "\"revoked\":true}",
       "", ab::Form::Inline},
      {"revocation", "{" + req + ",\"revoked\":true,\"object_key\":\"k\"}", "", ab::Form::Revocation},
      {"size_bytes twice", "{" + req + ",\"size_bytes\":5}", "duplicate field `size_bytes`"},
      {"twice, first null", "{\"mime_type\":null,\"mime_type\":\"a\"," + req + "}", "duplicate field `mime_type`"},
      {"missing op first", "{\"hlc_ts\":1}", "missing field `op`"},
      {"missing chunks", "{\"op\":\"attachment_blob\",\"blob_hash\":\"h\",\"size_bytes\":1,\"hlc_ts\":1}",
       "missing field `chunks_b64`"},
      {"null required", "{\"op\":null}", "invalid type for `op`: expected a string"},
      {"fraction", "{\"size_bytes\":1.5}", "invalid type for `size_bytes`: expected an integer"},
      {"exponent", "{\"size_bytes\":1e3}", "invalid type for `size_bytes`: expected an integer"},
      {"above i64", "{\"hlc_ts\":9223372036854775808}", "invalid value for `hlc_ts`: integer out of range"},
      {"i64 max", "{" + req + ",\"object_epoch\":9223372036854775807}", ""},
      {"revoked as text", "{\"revoked\":\"true\"}", "invalid type for `revoked`: expected a boolean"},
      {"chunk not text", "{\"chunks_b64\":[1]}", "invalid type for `chunks_b64`: expected an array of strings"},
      {"trailing bytes", "{" + req + "} {}", "invalid JSON at byte 146"},
      {"an array", "[]", "invalid type: expected a JSON object"},
      {"a byte-order mark", "\xEF\xBB\xBF{" + req + "}", "invalid JSON at byte 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ab::AttachmentBlobPayload::from_slice(c.json);
    if (c.error.empty()) {
      // Must be an ASSERT, since the lines after it read through the result.
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->form(), c.form);
      // The parsed-value reader agrees.
      auto v = ab::AttachmentBlobPayload::from_value(base::json::parse(c.json));
      ASSERT_TRUE(v.ok()) << v.error();
      EXPECT_EQ(*v, *r);
    } else {
      ASSERT_FALSE(r.ok());
      // Only from_slice is held to these texts. Some of the inputs are not valid JSON, so there is
      // no parsed value to give to from_value.
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto p = ab::AttachmentBlobPayload::from_slice("{" + req + "}");
  // An absent key and an explicit null both leave the optional empty.
  EXPECT_FALSE(p->mime_type.has_value());
  EXPECT_FALSE(p->object_key.has_value());
  EXPECT_EQ(p->hlc_ts, 9);
  EXPECT_EQ(ab::AttachmentBlobPayload::from_value(base::json("text")).error(), "invalid type: expected a JSON object");
}

TEST(SyncAttachmentBlob, Reassemble) {
  // Sets neither an object key nor the revoked flag, so the declared size and the chunks are all
  // that vary between cases.
  auto inline_payload = [](int64_t size, std::vector<std::string> chunks) {
    ab::AttachmentBlobPayload p;
    p.op = "attachment_blob";
    p.blob_hash = kHash;
    p.size_bytes = size;
    p.chunks_b64 = std::move(chunks);
    return p;
  };
  // Three bytes encode to "YWJj" without fill, four to "ZGVmZw==" with two fill characters.
  // Together they decode to 7 bytes, the total that the declared sizes 6, 7 and 8 are set against.
  const std::string three = sync::codec::base64_encode(sync_test::bytes_of("abc"));
  const std::string four = sync::codec::base64_encode(sync_test::bytes_of("defg"));
  struct Case {
    const char* what;
    int64_t size;
    std::vector<std::string> chunks;
    std::string result;  // the bytes, or the error text
    bool ok;
  };
  // A declared size outside 0 to 109051904 (104 MiB) is refused whatever the chunks hold. Too much
  // data and too little have separate errors: 7 bytes against a declared 6 exceed it, while
  // against 8 the shortfall is reported with both totals. "QQ" lacks its fill and fails in the
  // base64 decoder, even though it stands for the one byte declared.
  const Case cases[] = {
      {"nothing", 0, {}, "", true},
      {"pieces with fill inside", 7, {three, four}, "abcdefg", true},
      {"no pieces, size 5", 5, {}, "attachment reassembled 0 bytes, declared 5", false},
      {"exceeds", 6, {three, four}, "attachment chunks exceed declared size_bytes", false},
      {"short", 8, {three, four}, "attachment reassembled 7 bytes, declared 8", false},
      {"negative", -1, {}, "attachment size_bytes -1 out of range (0..=109051904)", false},
      {"above bound", 109051905, {}, "attachment size_bytes 109051905 out of range (0..=109051904)", false},
      {"missing fill", 1, {"QQ"}, "chunk b64: invalid length 2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = inline_payload(c.size, c.chunks);
    auto r = ab::reassemble(p);
    // Stops here on a mismatch, because the branches below read either the value or the error.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(sync_test::text_of(*r), c.result);
    } else {
      EXPECT_EQ(r.error(), c.result);
    }
  }
  // The bound itself passes the range test (and fails on the total).
  EXPECT_EQ(ab::reassemble(inline_payload(109051904, {})).error(),
            "attachment reassembled 0 bytes, declared 109051904");
  // Chunks without an object key make the payload inline.
  EXPECT_EQ(inline_payload(3, {three}).form(), ab::Form::Inline);
}

}  // namespace

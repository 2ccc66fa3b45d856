// Pure parts of the relay client: retry-after, base URL, the encoder, the
// loopback rule, text repair, reply decoding and the defaults in force.
#include <gtest/gtest.h>

#include "sync/strict_json.hpp"
#include "sync/wire/account.hpp"
#include "sync/wire/devices.hpp"
#include "sync/wire/enroll.hpp"
#include "sync/wire/epochs.hpp"
#include "sync/wire/pair.hpp"
#include "sync/wire/pull.hpp"
#include "sync/wire/quota.hpp"
#include "sync/wire/upload.hpp"
#include "sync/wire/wire.hpp"

namespace wire = sync::wire;
using wire::WireError;
using Kind = WireError::Kind;

namespace {

// Shared id for the whole suite. It has to stay in hyphenated 8-4-4-4-12 hex form: the decode
// tests splice it into fields that must hold a UUID, and the encoder table expects it back
// unchanged because hex digits and hyphens need no escaping.
const char* kUuid = "0b9e2a4c-1f6d-4c3a-9e8b-7d6c5b4a3f21";

TEST(WireCore, RetryAfterTable) {
  struct Case {
    std::vector<wire::Header> headers;
    // nullopt means the header is absent or its value can't be read as whole seconds.
    std::optional<uint64_t> want;
  };
  // The header name matches in any case, blanks and tabs around the value are trimmed, and one
  // leading plus is allowed before the digits. Dates, signs without digits, fractions and other
  // control bytes yield nullopt. 18446744073709551615 is the largest uint64_t and is kept; one
  // more yields nullopt instead of wrapping to 0. With two headers the first wins, so 3 and 9 give
  // 3.
  const std::vector<Case> cases = {
      {{{"Retry-After", "120"}}, 120},
      {{{"retry-after", " +7 "}}, 7},
      {{{"RETRY-AFTER", "\t5\t"}}, 5},
      {{{"Retry-After", "-1"}}, std::nullopt},
      {{{"Retry-After", "1.5"}}, std::nullopt},
      {{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {{{"Retry-After", "+"}}, std::nullopt},
      {{{"Retry-After", ""}}, std::nullopt},
      {{{"Retry-After", "18446744073709551615"}}, UINT64_MAX},
      {{{"Retry-After", "18446744073709551616"}}, std::nullopt},
      {{{"Retry-After", "1\x01"}}, std::nullopt},
      {{{"Retry-After", "3"}, {"Retry-After", "9"}}, 3},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The last case has no headers at all, so the message must test for that before it indexes
    // element 0.
    EXPECT_EQ(wire::parse_retry_after(c.headers), c.want) << (c.headers.empty() ? "" : c.headers[0].value);
  }
}

TEST(WireCore, DisplayTexts) {
  EXPECT_EQ(WireError::transport("x").display(), "transport: x");
  EXPECT_EQ(WireError::relay(404, "c", "m").display(), "relay returned 404 c: m");
  EXPECT_EQ(WireError::unparseable(500, "").display(), "relay returned 500 (unparseable body): ");
  EXPECT_EQ(WireError::malformed("y").display(), "malformed response: y");
  EXPECT_EQ(WireError::throttled(120).display(), "relay throttled, retry after 120s");
  EXPECT_EQ(WireError::throttled(std::nullopt).display(), "relay throttled");
  // Members are filled by position, so reordering EnrollError's fields changes what this line
  // builds. Enroll errors word a malformed reply differently from WireError, hence the separate
  // check.
  wire::enroll::EnrollError e{wire::enroll::EnrollError::Kind::Malformed, 0, {}, {}, "z"};
  EXPECT_EQ(e.display(), "malformed enroll response: z");
}

TEST(WireCore, BaseUrlAndEncoder) {
  // Every trailing slash goes, not just one, while slashes inside the path stay. A string of
  // slashes alone shrinks to empty, and blanks are left untouched.
  EXPECT_EQ(wire::normalize_base_url("https://r.example///"), "https://r.example");
  EXPECT_EQ(wire::normalize_base_url("https://r.example/p/"), "https://r.example/p");
  EXPECT_EQ(wire::normalize_base_url("///"), "");
  EXPECT_EQ(wire::normalize_base_url(" a "), " a ");
  // Encoding works byte by byte with upper-case hex: the two UTF-8 bytes C3 A9 become %C3%A9.
  // Letters, digits and -._~ pass through. The percent sign is escaped too, so text that is
  // already encoded would be encoded a second time; encode each value exactly once.
  const std::vector<std::pair<std::string, std::string>> enc = {
      {kUuid, kUuid},
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a/b", "a%2Fb"},
      {"a?b", "a%3Fb"},
      {"100%", "100%25"},
      {"a b", "a%20b"},
      {"\xC3\xA9", "%C3%A9"},
      {"+/=", "%2B%2F%3D"},
      {"&#", "%26%23"},
  };
  for (const auto& [in, out] : enc) EXPECT_EQ(wire::percent_encode(in), out) << in;
}

TEST(WireCore, UuidAndLoopback) {
  EXPECT_TRUE(wire::is_hyphenated_uuid(kUuid));
  EXPECT_TRUE(wire::is_hyphenated_uuid("0B9E2A4C-1F6D-4C3A-9E8B-7D6C5B4A3F21"));
  // Two of these have the right length and hyphens and fail on the last character alone, g or a
  // slash, so checking the shape without checking each hex digit would not be enough. The forms
  // without hyphens or with braces are refused as well.
  for (const char* bad : {"0b9e2a4c1f6d4c3a9e8b7d6c5b4a3f21", "{0b9e2a4c-1f6d-4c3a-9e8b-7d6c5b4a3f21}",
                          "0b9e2a4c-1f6d-4c3a-9e8b-7d6c5b4a3f2g", "../etc", "", "0b9e2a4c-1f6d-4c3a-9e8b-7d6c5b4a3f2/"}) {
    EXPECT_FALSE(wire::is_hyphenated_uuid(bad)) << bad;
  }
  // A port, a path, IPv6 brackets and a user part before the @ may surround the host without
  // changing the answer.
  for (const char* yes : {"http://127.0.0.1:8080", "http://localhost/x", "http://[::1]:9/", "http://u@127.0.0.1:1"}) {
    EXPECT_TRUE(wire::is_loopback_url(yes)) << yes;
  }
  for (const char* no : {"http://127.0.0.1.evil.com", "http://evil.com/127.0.0.1", "http://10.0.0.1",
                         "http://127.0.0.1@evil.com", "http://localhost.evil", "127.0.0.1", "http://[::2]"}) {
    EXPECT_FALSE(wire::is_loopback_url(no)) << no;
  }
}

TEST(WireCore, LossyUtf8AndSeconds) {
  EXPECT_EQ(wire::lossy_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  // The literal is split because a hex escape takes in every hex digit that follows, so b would
  // otherwise become part of \xFF. The bad byte turns into EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(wire::lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A sequence cut short counts as one error: the two bytes E2 82 begin a valid three-byte
  // character, so they collapse into a single replacement.
  EXPECT_EQ(wire::lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");
  // ED A0 80 would be the surrogate U+D800, which UTF-8 forbids. A0 can't follow ED, so no valid
  // prefix forms and each of the three bytes gets its own replacement.
  EXPECT_EQ(wire::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(wire::format_seconds(std::chrono::seconds(4362)), "4362s");
  // Fractions lose their trailing zeros, so 3250 ms prints 3.25s, but leading zeros stay, as the
  // nanosecond case below shows.
  EXPECT_EQ(wire::format_seconds(std::chrono::milliseconds(3250)), "3.25s");
  EXPECT_EQ(wire::format_seconds(std::chrono::nanoseconds(60000000001)), "60.000000001s");
}

TEST(WireCore, DefaultsInForce) {
  // Values are read when the test runs, so any setting in effect that differs from these numbers
  // fails here. A deliberate change of a default has to be made in both places.
  const wire::Tuning t = wire::tuning();
  using std::chrono::seconds;
  EXPECT_EQ(t.upload, seconds(60));
  EXPECT_EQ(t.pull, seconds(60));
  EXPECT_EQ(t.enroll, seconds(30));
  EXPECT_EQ(t.devices, seconds(15));
  EXPECT_EQ(t.pair, seconds(30));
  EXPECT_EQ(t.epochs, seconds(30));
  EXPECT_EQ(t.recovery_key, seconds(15));
  EXPECT_EQ(t.quota, seconds(15));
  EXPECT_EQ(t.account, seconds(15));
  EXPECT_EQ(t.delete_account, seconds(60));
  EXPECT_EQ(t.live_connect, seconds(15));
  EXPECT_EQ(t.object_get_put, seconds(4362));
  EXPECT_EQ(t.object_other, seconds(60));
  EXPECT_EQ(t.object_connect, seconds(15));
  EXPECT_EQ(t.object_keepalive, seconds(60));
  // The same 4362 as object_get_put, here as a plain count of seconds instead of a chrono
  // duration.
  EXPECT_EQ(t.object_budget_s, 4362u);
  EXPECT_EQ(t.control_budget_s, 60u);
  EXPECT_EQ(t.listener_wait_unit, seconds(1));
  EXPECT_FALSE(t.monotonic);
  EXPECT_TRUE(t.ca_file.empty());
  // A shift by 20 multiplies by 1048576, so this is 16 MiB, or 16777216 bytes; the blob limit is
  // 256 MiB.
  EXPECT_EQ(wire::kMaxJsonReply, 16u << 20);
  EXPECT_EQ(wire::kMaxBlob, 256u << 20);
  EXPECT_EQ(wire::kMaxSmallBody, 65536u);
}

TEST(WireCore, NestedDocumentReader) {
  // The two b keys sit in different objects, so they are not duplicates. Blanks and line ends
  // after the closing brace are allowed.
  EXPECT_TRUE(sync::strict_json::read_document(R"({"a":[{"b":1},{"b":2}]} )" "\r\n\t").ok());
  // Duplicates are caught at any depth shown here, and the message names the inner key. Byte
  // offsets count from 0: in the third input the closing brace is byte 6, the blank 7 and the
  // stray x 8.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"a":[{"b":1,"b":2}]})", "duplicate field `b`"},
      {R"({"a":{"c":{"d":1,"d":1}}})", "duplicate field `d`"},
      {R"({"a":1} x)", "invalid JSON at byte 8"},
      {R"([1])", "invalid type: expected a JSON object"},
      {"", "invalid JSON at byte 0"},
  };
  for (const auto& [in, want] : bad) {
    auto r = sync::strict_json::read_document(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error(), want) << in;
  }
  // Two hundred nested arrays must come back as an error value; the wording of that error is left
  // open.
  std::string deep(200, '[');
  EXPECT_FALSE(sync::strict_json::read_document("{\"a\":" + deep).ok());
}

// Each record's decode edge cases: body, whether it reads, and a piece of
// the error text it must carry.
struct DecodeCase {
  std::string body;
  bool ok;
  // Matched as a substring; left empty, the text is not checked. Successful decodes carry empty
  // text, so a needle makes sense only with ok set to false.
  std::string needle;
};

// The decoder is passed in as a callable that returns a success flag and an error text, so one
// loop serves reply types that have nothing else in common. EXPECT keeps going after a failure, so
// one bad case doesn't hide the rest.
template <class F>
void run_cases(const char* name, const std::vector<DecodeCase>& cases, F decode) {
  for (const DecodeCase& c : cases) {
    auto [ok, text] = decode(c.body);
    EXPECT_EQ(ok, c.ok) << name << ": " << c.body << " -> " << text;
    if (!c.needle.empty()) {
      EXPECT_NE(text.find(c.needle), std::string::npos) << name << ": " << text;
    }
  }
}

// Flattens any result type with ok() and error().display() into the pair run_cases expects. The
// error is touched only when the decode failed.
template <class R>
std::pair<bool, std::string> outcome(const R& r) {
  return {r.ok(), r.ok() ? std::string() : r.error().display()};
}

TEST(WireDecode, UploadRecords) {
  // Both lists may be absent and unknown keys are skipped at either level, but a repeated key
  // fails even when both values are empty lists. user_seq must be a JSON integer, so "3" and 1.5
  // are refused; 9223372036854775808 is one above the int64_t maximum.
  run_cases("post_ops", {
      {"{}", true, ""},
      {R"({"need_upload":["h"],"ack":[{"blob_hash":"h","user_seq":3,"x":1}],"zz":{}})", true, ""},
      {"", false, "malformed response: "},
      {"{} x", false, "malformed"},
      {R"({"ack":[{"blob_hash":"h"}]})", false, "missing field `user_seq`"},
      {R"({"ack":[{"blob_hash":"h","user_seq":"3"}]})", false, "user_seq"},
      {R"({"ack":[{"blob_hash":"h","user_seq":1.5}]})", false, "user_seq"},
      {R"({"ack":[],"ack":[]})", false, "duplicate field `ack`"},
      {R"({"ack":[{"blob_hash":"h","blob_hash":"h","user_seq":1}]})", false, "duplicate"},
      {R"({"ack":[{"blob_hash":"h","user_seq":9223372036854775808}]})", false, "out of range"},
  }, [](const std::string& b) { return outcome(wire::upload::parse_post_ops_response(b)); });
  run_cases("put_blob", {
      {R"({"user_seq":4})", true, ""},
      {"{}", false, "malformed response: missing field `user_seq`"},
  }, [](const std::string& b) { return outcome(wire::upload::parse_put_blob_response(b)); });
}

TEST(WireDecode, PullRecords) {
  // Holds every required field of one op but no braces, so a case can append optional fields
  // before closing the object.
  const std::string op = std::string(R"("user_seq":1,"blob_hash":"h","blob_size":2,"doc_id_ct":"d","op_kind":"k","device_id":")") +
                         kUuid + R"(","created_at":5)";
  auto r = wire::pull::parse_get_ops_response("{\"ops\":[{" + op + "}]}");
  // ASSERT stops the test here, since the lines below read value() and index its first op.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().ops[0].stream_id, 0);
  EXPECT_EQ(r.value().ops[0].epoch, 0);
  EXPECT_FALSE(r.value().has_more);
  // stream_id stops at 2147483647, the int32_t maximum, while an epoch of -1 still reads.
  // Appending a second device_id to op fails as a duplicate, so the case for a bad UUID spells out
  // its own record. A missing ops list is fine, but null is not.
  run_cases("get_ops", {
      {"{}", true, ""},
      {"{\"ops\":[{" + op + ",\"stream_id\":2147483647,\"epoch\":-1,\"new\":[1]}],\"has_more\":true,\"x\":0}", true, ""},
      {"{\"ops\":[{" + op + ",\"stream_id\":2147483648}]}", false, "stream_id"},
      {"{\"ops\":[{" + op + "}],\"has_more\":\"true\"}", false, "has_more"},
      {R"({"ops":[{"user_seq":1}]})", false, "missing field"},
      {"{\"ops\":[{" + op + ",\"device_id\":\"../x\"}]}", false, "duplicate"},
      {"{\"ops\":[{" + std::string(R"("user_seq":1,"blob_hash":"h","blob_size":2,"doc_id_ct":"d","op_kind":"k","device_id":"a/b","created_at":5)") + "}]}",
       false, "invalid value for `device_id`: expected a UUID"},
      {"", false, "malformed"},
      {"{\"ops\":null}", false, "ops"},
  }, [](const std::string& b) { return outcome(wire::pull::parse_get_ops_response(b)); });
}

TEST(WireDecode, DevicesRecords) {
  // The closing brace is left off so that cases can append fields.
  const std::string dev = std::string(R"({"id":")") + kUuid + R"(","created_at":1)";
  auto r = wire::devices::parse_list_devices_response("{\"devices\":[" + dev + "}]}");
  ASSERT_TRUE(r.ok());
  // A missing signing key reads as an empty string, whereas a missing label or revocation time
  // reads as no value.
  EXPECT_EQ(r.value()[0].device_sign_pub, "");
  EXPECT_FALSE(r.value()[0].label);
  EXPECT_FALSE(r.value()[0].revoked_at);
  // Null equals absence for revoked_at, label and device_kex_pub, but device_sign_pub must be a
  // string when present. Unlike ops in a pull reply, the devices list is required. Decode failures
  // here carry the transport prefix and the call's name instead of "malformed response".
  run_cases("list_devices", {
      {R"({"devices":[]})", true, ""},
      {"{\"devices\":[" + dev + R"(,"revoked_at":null,"label":null,"device_kex_pub":null,"other":1}]})", true, ""},
      {"{}", false, "transport: decode list_devices: missing field `devices`"},
      {"{\"devices\":[" + dev + R"(,"device_sign_pub":null}]})", false, "decode list_devices: "},
      {"{\"devices\":[" + dev + R"(,"revoked_at":"x"}]})", false, "revoked_at"},
      {R"({"devices":[{"id":"not-a-uuid","created_at":1}]})", false, "invalid value for `id`"},
      {"not json", false, "transport: decode list_devices: "},
  }, [](const std::string& b) { return outcome(wire::devices::parse_list_devices_response(b)); });
}

TEST(WireDecode, EpochRecords) {
  auto k = wire::epochs::parse_epoch_keys_response(R"({"current_epoch":3})");
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k.value().current_epoch, 3);
  EXPECT_TRUE(k.value().rows.empty());
  EXPECT_FALSE(k.value().recovery_kex_pub);
  // Rows sharing an epoch are both kept, not merged, and an empty wrapped_es is valid base64 for
  // zero bytes.
  auto two = wire::epochs::parse_epoch_keys_response(
      R"({"current_epoch":1,"keys":[{"epoch":1,"wrapped_es":"YWJj"},{"epoch":1,"wrapped_es":""}]})");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two.value().rows.size(), 2u);
  // One bad row fails the whole reply: YWJj decodes, but YWI lacks its = padding. The alphabet is
  // the standard one, so - and _ are refused.
  run_cases("get_epoch_keys", {
      {R"({"current_epoch":1,"recovery_kex_pub":null})", true, ""},
      {R"({"keys":[]})", false, "transport: decode get_epoch_keys: missing field `current_epoch`"},
      {R"({"current_epoch":1,"keys":null})", false, "decode get_epoch_keys"},
      {R"({"current_epoch":1,"keys":[{"epoch":1,"wrapped_es":"YWJj"},{"epoch":2,"wrapped_es":"YWI"}]})", false,
       "transport: wrapped_es base64: "},
      {R"({"current_epoch":1,"keys":[{"epoch":1,"wrapped_es":"-_8="}]})", false, "wrapped_es base64"},
      {R"({"current_epoch":1,"current_epoch":1})", false, "duplicate"},
  }, [](const std::string& b) { return outcome(wire::epochs::parse_epoch_keys_response(b)); });
  run_cases("get_recovery_keys", {
      {"{}", true, ""},
      {"[]", false, "decode get_recovery_keys"},
  }, [](const std::string& b) { return outcome(wire::epochs::parse_recovery_keys_response(b)); });
  run_cases("post_epochs", {
      {R"({"current_epoch":2})", true, ""},
      {"{}", false, "decode post_epochs"},
  }, [](const std::string& b) { return outcome(wire::epochs::parse_post_epochs_response(b)); });
  // Empty lists are still written out as []. Comparing the whole string also pins key order and
  // the absence of blanks.
  EXPECT_EQ(wire::epochs::post_epochs_body(2, {}, {}), R"({"epoch":2,"wrapped_keys":[],"attestations":[]})");
  // Raw bytes go out as padded base64: 1, 2, 3 become AQID, a single zero byte becomes AA==, and
  // no bytes become an empty string.
  EXPECT_EQ(wire::epochs::post_epochs_body(1, {{"recovery", {1, 2, 3}}, {"r0", {}}}, {{"d", {0}}}),
            R"({"epoch":1,"wrapped_keys":[{"recipient_id":"recovery","wrapped_es":"AQID"},{"recipient_id":"r0","wrapped_es":""}],)"
            R"("attestations":[{"device_id":"d","authorized_sig":"AA=="}]})");
}

TEST(WireDecode, QuotaAccountPairEnroll) {
  // cap may be missing or null, while tier is required.
  run_cases("quota", {
      {R"({"used":1,"tier":"t"})", true, ""},
      {R"({"used":1,"cap":null,"tier":"t","x":[]})", true, ""},
      {R"({"used":1})", false, "transport: decode quota: missing field `tier`"},
      {R"({"used":1,"used":1,"tier":"t"})", false, "duplicate field `used`"},
  }, [](const std::string& b) { return outcome(wire::quota::parse_quota_response(b)); });
  run_cases("email-status", {
      {R"({"email":null,"verified":false})", true, ""},
      {R"({"email":"a@b"})", false, "decode email-status: missing field `verified`"},
  }, [](const std::string& b) { return outcome(wire::account::parse_email_status(b)); });
  EXPECT_EQ(wire::account::set_email_body("a@b", "pw"), R"({"email":"a@b","password":"pw"})");
  // Either id may be missing or null whatever the status says, but one that is present must be a
  // UUID.
  run_cases("pair_status", {
      {R"({"status":"pending"})", true, ""},
      {R"({"status":"ready","device_id":null,"user_id":null})", true, ""},
      {std::string(R"({"status":"ready","device_id":")") + kUuid + R"(","user_id":")" + kUuid + "\"}", true, ""},
      {R"({"device_id":null})", false, "malformed response: missing field `status`"},
      {R"({"status":"ready","user_id":"x/y"})", false, "invalid value for `user_id`"},
  }, [](const std::string& b) { return outcome(wire::pair::parse_pair_status(b)); });
  // The MAC beside the joiner's key is optional: an older relay or joiner
  // sends the key alone.
  run_cases("pair_ephemeral", {
      {R"({"ephemeral_pub":"AA=="})", true, ""},
      {R"({"ephemeral_pub":"AA==","ephemeral_mac":null,"x":1})", true, ""},
      {R"({"ephemeral_pub":"AA==","ephemeral_mac":7})", false, "ephemeral_mac"},
      {R"({"ephemeral_mac":"AA=="})", false, "missing field `ephemeral_pub`"},
  }, [](const std::string& b) { return outcome(wire::pair::parse_pair_ephemeral(b)); });
  EXPECT_EQ(wire::pair::parse_pair_ephemeral(R"({"ephemeral_pub":"AA==","ephemeral_mac":"AQ=="})").value(),
            (wire::pair::PairEphemeralResponse{"AA==", "AQ=="}));
  // Without a MAC the field is nullopt, not an empty string, so callers can tell absence from a
  // value. Both fields stay as base64 text.
  EXPECT_EQ(wire::pair::parse_pair_ephemeral(R"({"ephemeral_pub":"AA=="})").value(),
            (wire::pair::PairEphemeralResponse{"AA==", std::nullopt}));
  run_cases("pair_start", {
      {std::string(R"({"pair_token":")") + kUuid + R"(","expires_at":9})", true, ""},
      {R"({"pair_token":"a?b","expires_at":9})", false, "invalid value for `pair_token`"},
  }, [](const std::string& b) { return outcome(wire::pair::parse_pair_start(b)); });
  run_cases("enroll", {
      {std::string(R"({"user_id":")") + kUuid + R"(","device_id":")" + kUuid + R"(","x":1})", true, ""},
      {std::string(R"({"user_id":")") + kUuid + "\"}", false, "malformed enroll response: missing field `device_id`"},
      {std::string(R"({"user_id":"u","device_id":")") + kUuid + "\"}", false, "invalid value for `user_id`"},
  }, [](const std::string& b) { return outcome(wire::enroll::parse_bootstrap_response(200, b)); });
  // An error status with an empty body is reported as the relay's answer, with its code, and not
  // as a malformed enroll reply.
  auto plain = wire::enroll::parse_bootstrap_response(500, "");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().display(), "relay returned 500 (unparseable body): ");
}

}  // namespace

// Every call family against the test relay: exact requests (from the
// relay's request log), the mapping of failed and odd answers, redirects,
// the two time-out phases, the caps, id encoding and what reaches logs.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>

#include "base/dynlib.hpp"
#include "sync/codec.hpp"
#include "sync/envelope.hpp"
#include "sync/wire/account.hpp"
#include "sync/wire/attachment_object.hpp"
#include "sync/wire/devices.hpp"
#include "sync/wire/epochs.hpp"
#include "sync/wire/pair.hpp"
#include "sync/wire/pull.hpp"
#include "sync/wire/quota.hpp"
#include "sync/wire/upload.hpp"
#include "testing/support.hpp"
#include "sync/wire/wire_fixture.hpp"

namespace {

using namespace wire_test;
using nlohmann::json;
using sync::Bytes;

// The length comes from the view, so NUL bytes in the text are encoded too.
std::string b64(std::string_view s) {
  return sync::codec::base64_encode(sync::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Undoes the base64 in which the relay logs request bodies. Bad base64 becomes a marker text, so
// the comparison in the test fails with something readable.
std::string unb64(const json& v) {
  auto r = sync::codec::base64_decode(v.get<std::string>());
  return r.ok() ? std::string(r.value().begin(), r.value().end()) : std::string("<bad>");
}

// Reduces a result to one comparable text. The value of a success is dropped, so tests that care
// about it must look at it separately.
template <class R>
std::string shown(const R& r) {
  return r.ok() ? std::string("ok") : r.error().display();
}

// The headers of a logged request but those HTTP itself needs: a call sends
// the headers it names and no others (no "Accept: */*" either).
std::vector<std::string> app_headers(const json& entry) {
  std::vector<std::string> out;
  for (const auto& h : entry.at("headers")) {
    const std::string name = h.at(0).get<std::string>();
    // The names are compared in exactly this letter case. The remaining names keep the order in
    // which they were logged, and the tests compare that order as well.
    if (name == "Host" || name == "Content-Length" || name == "Expect") continue;
    out.push_back(name);
  }
  return out;
}

// Returns the first match. An absent header and an empty one both give an empty string.
std::string header_value(const json& entry, const std::string& name) {
  for (const auto& h : entry.at("headers"))
    if (h.at(0).get<std::string>() == name) return h.at(1).get<std::string>();
  return {};
}

// Listed in the order in which a signed call sends them, because the comparison with app_headers
// is ordered.
const std::vector<std::string> kSig = {"X-Device-Id", "X-Timestamp", "X-Nonce", "X-Sig"};

// `a` is taken by value, so the shared kSig is copied and stays unchanged when it is the first
// argument.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class WireCalls : public RelayTest {
 protected:
  // The single request logged since `since`, checked against the expected form.
  void expect_capture(int64_t since, const std::string& method, const std::string& target,
                      const std::vector<std::string>& headers, const std::optional<std::string>& body, bool signed_call) {
    // `since` is the sequence number taken just before the call, so the log holds what was sent
    // after it. Take it again before each call, or earlier requests are counted too.
    const json log = relay().requests(since);
    // An ASSERT in a helper leaves the helper alone; the calling test goes on with its next step.
    ASSERT_EQ(log.size(), 1u) << log.dump();
    const json& e = log[0];
    EXPECT_EQ(e.at("method"), method);
    EXPECT_EQ(e.at("target"), target);
    EXPECT_EQ(app_headers(e), headers) << target;
    // No value skips the body check, while an empty string demands an empty body. The GET and
    // DELETE calls pass the empty string.
    if (body) {
      EXPECT_EQ(unb64(e.at("body")), *body) << target;
    }
    // The relay's own verdict on the signature. "absent" is required for unsigned calls, so
    // signature headers sent by mistake fail the test as well.
    EXPECT_EQ(e.at("signature"), signed_call ? "valid" : "absent") << target;
    if (signed_call) {
      EXPECT_EQ(header_value(e, "X-Device-Id"), device->device_id.to_string());
    }
  }

  std::string devices_of_user() { return "/v1/users/" + user_id; }

  // An announced and stored op; answers its hash.
  std::string store_op(const Bytes& sealed) {
    // The relay knows a blob by the hash of its sealed bytes: the op announces that hash first and
    // the upload then names it in its path. The checks are EXPECTs because an ASSERT cannot be
    // used in a function that returns a value.
    const std::string hash = sync::envelope::blob_hash_hex(sealed);
    wire::upload::OpMetadata m{hash, sealed.size(), b64(std::string(32, 'd')), "page_blob", 1, 0};
    auto p = wire::upload::post_ops(url, *device, user_id, {m});
    EXPECT_TRUE(p.ok()) << shown(p);
    auto s = wire::upload::put_blob(url, *device, user_id, hash, sealed);
    EXPECT_TRUE(s.ok()) << shown(s);
    return hash;
  }
};

// One long session in which later steps read what earlier ones stored: the op before its blob, the
// epoch before its keys, the pairing before the revocation. Steps can't be reordered freely. `s`
// is taken anew before each captured call.
TEST_F(WireCalls, GoldenCapturesOfEveryCall) {
  const std::string u = "/v1/users/" + user_id;
  const std::string own = device->device_id.to_string();
  const std::string ct_json = "Content-Type";
  int64_t s = last_seq();

  // Enrolment (done in SetUp) with its sorted-key body.
  {
    // The enrolment is the last entry of the whole log at this point, so this block has to run
    // before the first call of the test.
    const json log = relay().requests(0);
    const json& e = log.back();
    EXPECT_EQ(e.at("target"), "/v1/devices/self-enroll");
    EXPECT_EQ(app_headers(e), std::vector<std::string>{"Content-Type"});
    EXPECT_EQ(unb64(e.at("body")),
              wire::enroll::build_self_enroll_body(*user, *device, "test device").dump());
    // nlohmann::json keeps object keys sorted, so "authorized_sig" leads; with its quotes, the
    // brace and the colon it takes 18 characters. The other bodies below are compared as literal
    // text and are not all in sorted order.
    EXPECT_EQ(unb64(e.at("body")).substr(0, 18), "{\"authorized_sig\":");
  }

  const Bytes sealed = {1, 2, 3, 4, 5};
  const std::string hash = sync::envelope::blob_hash_hex(sealed);
  wire::upload::OpMetadata m{hash, sealed.size(), b64(std::string(32, 'd')), "page_blob", 2, 0};
  // The two extra slashes on the base URL must not show up in the logged target, which is compared
  // below.
  auto posted = wire::upload::post_ops(url + "//", *device, user_id, {m});
  ASSERT_TRUE(posted.ok()) << shown(posted);
  // The relay does not hold this blob yet, so it asks for its upload.
  EXPECT_EQ(posted.value().need_upload, std::vector<std::string>{hash});
  // Content-Type comes before the signature headers here. Some later calls send it after them, and
  // the argument order of cat() records which is which.
  expect_capture(s, "POST", u + "/ops", cat({ct_json}, kSig),
                 R"({"ops":[{"blob_hash":")" + hash + R"(","blob_size":5,"doc_id_ct":")" + m.doc_id_ct +
                     R"(","op_kind":"page_blob","stream_id":2,"epoch":0}]})",
                 true);
  EXPECT_EQ(header_value(relay().requests(s)[0], "Content-Type"), "application/json");

  s = last_seq();
  auto put = wire::upload::put_blob(url, *device, user_id, hash, sealed);
  ASSERT_TRUE(put.ok()) << shown(put);
  // The sequence number given to the op once its blob is stored: the first one for this user.
  EXPECT_EQ(put.value(), 1);
  // The body is the raw five bytes. The base64 seen in the log belongs to the log and is undone by
  // expect_capture.
  expect_capture(s, "PUT", u + "/blobs/" + hash, cat({ct_json}, kSig), std::string("\x01\x02\x03\x04\x05"), true);
  EXPECT_EQ(header_value(relay().requests(s)[0], "Content-Type"), "application/octet-stream");

  s = last_seq();
  // The op was posted with stream 2, so this filter finds it. Limit and stream appear in the query
  // because they have values.
  auto ops = wire::pull::get_ops(url, *device, user_id, 0, 500, 2);
  ASSERT_TRUE(ops.ok()) << shown(ops);
  ASSERT_EQ(ops.value().ops.size(), 1u);
  EXPECT_EQ(ops.value().ops[0].device_id, own);
  EXPECT_EQ(ops.value().ops[0].stream_id, 2);
  expect_capture(s, "GET", u + "/ops?since=0&limit=500&stream=2", kSig, std::string(), true);
  s = last_seq();
  // Parameters without a value are left out of the query rather than sent empty, and a negative
  // position is passed on as it is.
  ASSERT_TRUE(wire::pull::get_ops(url, *device, user_id, -3, std::nullopt, std::nullopt).ok());
  expect_capture(s, "GET", u + "/ops?since=-3", kSig, std::string(), true);

  s = last_seq();
  auto blob = wire::pull::get_blob(url, *device, user_id, hash);
  ASSERT_TRUE(blob.ok()) << shown(blob);
  EXPECT_EQ(blob.value(), sealed);
  expect_capture(s, "GET", u + "/blobs/" + hash, kSig, std::string(), true);

  s = last_seq();
  auto devs = wire::devices::list_devices(url, *device, user_id);
  ASSERT_TRUE(devs.ok()) << shown(devs);
  ASSERT_EQ(devs.value().size(), 1u);
  EXPECT_EQ(devs.value()[0].id, own);
  expect_capture(s, "GET", u + "/devices", kSig, std::string(), true);

  const std::string kex = sync::codec::base64_encode(sync::x25519_public_key(device->kex));
  s = last_seq();
  ASSERT_TRUE(wire::devices::put_device_kex(url, *device, user_id, own, kex).ok());
  // This call sends Content-Type after the signature headers, the reverse of post_ops; the
  // recovery key and the epochs below do the same.
  expect_capture(s, "PUT", u + "/devices/" + own + "/kex", cat(kSig, {ct_json}),
                 R"({"device_kex_pub":")" + kex + "\"}", true);

  s = last_seq();
  ASSERT_TRUE(wire::epochs::put_recovery_key(url, *device, user_id, kex).ok());
  expect_capture(s, "PUT", u + "/recovery-key", cat(kSig, {ct_json}), R"({"recovery_kex_pub":")" + kex + "\"}", true);

  const Bytes wrapped = {9, 9, 9};
  const Bytes sig(64, 7);
  s = last_seq();
  // The epoch key is wrapped for two readers, this device and the recovery key, while a signature
  // is given for the device's entry alone.
  auto ep = wire::epochs::post_epochs(url, *device, user_id, 1, {{own, wrapped}, {"recovery", wrapped}}, {{own, sig}});
  ASSERT_TRUE(ep.ok()) << shown(ep);
  EXPECT_EQ(ep.value(), 1);
  expect_capture(s, "POST", u + "/epochs", cat(kSig, {ct_json}),
                 wire::epochs::post_epochs_body(1, {{own, wrapped}, {"recovery", wrapped}}, {{own, sig}}), true);

  s = last_seq();
  auto keys = wire::epochs::get_epoch_keys(url, *device, user_id);
  ASSERT_TRUE(keys.ok()) << shown(keys);
  EXPECT_EQ(keys.value().current_epoch, 1);
  // Of the two wrapped keys posted, a device gets the row meant for it. The recovery row comes
  // from the separate call below.
  ASSERT_EQ(keys.value().rows.size(), 1u);
  EXPECT_EQ(keys.value().rows[0].second, wrapped);
  // The value published through put_recovery_key above, returned along with the epoch keys.
  EXPECT_EQ(keys.value().recovery_kex_pub, kex);
  expect_capture(s, "GET", u + "/epochs/keys", kSig, std::string(), true);

  s = last_seq();
  auto rec = wire::epochs::get_recovery_keys(url, *device, user_id);
  ASSERT_TRUE(rec.ok()) << shown(rec);
  EXPECT_EQ(rec.value().size(), 1u);
  expect_capture(s, "GET", u + "/epochs/recovery-keys", kSig, std::string(), true);

  s = last_seq();
  auto q = wire::quota::get_quota(url, *device, user_id);
  ASSERT_TRUE(q.ok()) << shown(q);
  EXPECT_EQ(q.value().tier, "test");
  expect_capture(s, "GET", u + "/quota", kSig, std::string(), true);

  s = last_seq();
  auto es = wire::account::email_status(url, *device);
  ASSERT_TRUE(es.ok()) << shown(es);
  expect_capture(s, "GET", "/v1/account/email-status", kSig, std::string(), true);
  s = last_seq();
  ASSERT_TRUE(wire::account::set_email(url, *device, "a@b.example", "long enough").ok());
  expect_capture(s, "POST", "/v1/account/email", cat({ct_json}, kSig),
                 R"({"email":"a@b.example","password":"long enough"})", true);

  const Bytes object = {5, 4, 3};
  const std::string key = sync::envelope::blob_hash_hex(object);
  s = last_seq();
  auto stored = wire::attachment_object::put_attachment(url, *device, user_id, key, object);
  ASSERT_TRUE(stored.ok()) << shown(stored);
  // The relay answers with the number of bytes it stored, here the three bytes of `object`.
  EXPECT_EQ(stored.value(), 3);
  expect_capture(s, "PUT", u + "/attachments/" + key, cat({ct_json}, kSig), std::string("\x05\x04\x03"), true);
  s = last_seq();
  auto got = wire::attachment_object::get_attachment(url, *device, user_id, key);
  ASSERT_TRUE(got.ok()) << shown(got);
  EXPECT_EQ(got.value(), object);
  expect_capture(s, "GET", u + "/attachments/" + key, kSig, std::string(), true);
  s = last_seq();
  auto del = wire::attachment_object::delete_attachment(url, *device, user_id, key);
  ASSERT_TRUE(del.ok()) << shown(del);
  // Whether something was deleted, and how many bytes that freed: the same three that were stored
  // above.
  EXPECT_EQ(del.value(), std::make_pair(true, int64_t{3}));
  expect_capture(s, "DELETE", u + "/attachments/" + key, kSig, std::string(), true);

  // Pairing, both sides.
  s = last_seq();
  auto start = wire::pair::pair_start(url, *device, user_id, 300);
  ASSERT_TRUE(start.ok()) << shown(start);
  const std::string token = start.value().pair_token;
  expect_capture(s, "POST", u + "/devices/pair/start", cat({ct_json}, kSig), R"({"ttl_seconds":300})", true);
  // Keys of a device that is not enrolled. It takes part in the pairing through unsigned calls,
  // which know it by the token, until finalize registers it.
  const auto joining = sync::keys::generate_device_keys();
  const std::string eph = b64(std::string(32, 'e'));
  s = last_seq();
  // The joiner's side: the call takes no device keys, so Content-Type is the one header of its own
  // it sends.
  ASSERT_TRUE(wire::pair::pair_upload_ephemeral(url, user_id, token, eph).ok());
  expect_capture(s, "POST", u + "/devices/pair/upload", {ct_json},
                 R"({"pair_token":")" + token + R"(","ephemeral_pub":")" + eph + "\"}", false);
  s = last_seq();
  auto got_eph = wire::pair::pair_ephemeral(url, *device, user_id, token);
  ASSERT_TRUE(got_eph.ok()) << shown(got_eph);
  EXPECT_EQ(got_eph.value(), eph);
  expect_capture(s, "GET", u + "/devices/pair/ephemeral?pair_token=" + token, kSig, std::string(), true);
  auto no_mac = wire::pair::pair_ephemeral_with_mac(url, *device, user_id, token);
  ASSERT_TRUE(no_mac.ok()) << shown(no_mac);
  // The upload above carried no MAC, and the answer says so with an empty optional rather than an
  // empty string.
  EXPECT_EQ(no_mac.value(), (wire::pair::PairEphemeralResponse{eph, std::nullopt}));
  // A joiner that vouches for its key: the MAC goes third, and comes back.
  {
    // A second pairing with its own token, so that the first one stays without a MAC and goes on
    // below.
    const std::string t = wire::pair::pair_start(url, *device, user_id, 300).value().pair_token;
    const std::string mac = b64(std::string(32, 'm'));
    s = last_seq();
    ASSERT_TRUE(wire::pair::pair_upload_ephemeral(url, user_id, t, eph, mac).ok());
    expect_capture(s, "POST", u + "/devices/pair/upload", {ct_json},
                   R"({"pair_token":")" + t + R"(","ephemeral_pub":")" + eph + R"(","ephemeral_mac":")" + mac + "\"}",
                   false);
    auto with_mac = wire::pair::pair_ephemeral_with_mac(url, *device, user_id, t);
    ASSERT_TRUE(with_mac.ok()) << shown(with_mac);
    EXPECT_EQ(with_mac.value(), (wire::pair::PairEphemeralResponse{eph, mac}));
  }
  const std::string bundle = b64("wrapped bundle");
  s = last_seq();
  ASSERT_TRUE(wire::pair::pair_upload_wrapped(url, *device, user_id, token, bundle).ok());
  expect_capture(s, "POST", u + "/devices/pair/wrapped", cat({ct_json}, kSig),
                 R"({"pair_token":")" + token + R"(","wrapped":")" + bundle + "\"}", true);
  s = last_seq();
  auto fetched = wire::pair::pair_fetch_wrapped(url, user_id, token);
  ASSERT_TRUE(fetched.ok()) << shown(fetched);
  EXPECT_EQ(fetched.value(), bundle);
  // An unsigned GET: an empty header list means that not even Content-Type is sent.
  expect_capture(s, "GET", u + "/devices/pair/wrapped?pair_token=" + token, {}, std::string(), false);
  const auto jpub = joining.sign.public_key();
  // The user key signs the raw bytes of the joiner's public key, not their base64 text. Key and
  // signature are encoded afterwards for the JSON body.
  wire::pair::FinalizeRequest fin{sync::codec::base64_encode(jpub), joining.device_id.to_string(), "joiner",
                                  sync::codec::base64_encode(user->sign.sign(jpub))};
  s = last_seq();
  ASSERT_TRUE(wire::pair::pair_finalize(url, *device, user_id, token, fin).ok());
  // The call adds "sas_confirmed" itself, as the last member; `fin` is filled here without it.
  expect_capture(s, "POST", u + "/devices/pair/finalize", cat({ct_json}, kSig),
                 R"({"pair_token":")" + token + R"(","device_sign_pub":")" + fin.device_sign_pub +
                     R"(","device_id":")" + fin.device_id + R"(","device_label":"joiner","authorized_sig":")" +
                     fin.authorized_sig + R"(","sas_confirmed":true})",
                 true);
  s = last_seq();
  auto st = wire::pair::pair_status(url, user_id, token);
  ASSERT_TRUE(st.ok()) << shown(st);
  // Finalize has happened, so the joiner, polling without a signature, learns that it is
  // registered and under which id.
  EXPECT_EQ(st.value().status, "ready");
  EXPECT_EQ(st.value().device_id, fin.device_id);
  expect_capture(s, "GET", u + "/devices/pair/status?pair_token=" + token, {}, std::string(), false);

  s = last_seq();
  // Removes the joined device and not the one that signs, which is still needed for the deletion
  // below.
  ASSERT_TRUE(wire::devices::revoke_device(url, *device, user_id, fin.device_id).ok());
  expect_capture(s, "DELETE", u + "/devices/" + fin.device_id, kSig, std::string(), true);

  s = last_seq();
  // Comes last because it removes the account that the calls before it work on.
  ASSERT_TRUE(wire::account::delete_account(url, *device, user_id).ok());
  expect_capture(s, "DELETE", u, kSig, std::string(), true);
}

// A relay served below a path prefix. The prefix must appear once in the target and the signature
// must still check out, with no, one or four slashes at the end of the base URL.
TEST_F(WireCalls, BaseUrlWithPathAndSlashesSignsTheSameText) {
  relay_test::RelayProcess with_path({"single_user", false, "/relay"});
  auto r = wire::enroll::self_enroll(with_path.base_url() + "///", *user, *device, "d");
  ASSERT_TRUE(r.ok()) << r.error().display();
  for (const std::string& base : {with_path.base_url(), with_path.base_url() + "/", with_path.base_url() + "////"}) {
    // last_seq() belongs to the fixture's own relay, so the position is read from the log of this
    // second one.
    const int64_t before = with_path.requests(0).back().at("seq").get<int64_t>();
    auto l = wire::devices::list_devices(base, *device, r.value().user_id);
    ASSERT_TRUE(l.ok()) << shown(l);
    const json log = with_path.requests(before);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].at("target"), "/relay/v1/users/" + r.value().user_id + "/devices");
    EXPECT_EQ(log[0].at("signature"), "valid");
  }
}

// One call of a family, shown as its display text ("ok" on success).
struct Family {
  std::string name;
  std::string method;
  // The dollar sign matters where one path begins another: "/devices$" must not catch
  // "/devices/init".
  std::string path;  // regex
  // Gets the fixture as an argument, so one table serves whichever test runs it.
  std::function<std::string(WireCalls&)> call;
  bool shared_mapping;  // 429/503 are Throttled
};

class WireFaults : public WireCalls {
 protected:
  // The order is used: BodyDroppedMidWay picks entries by index. Add new families at the end.
  std::vector<Family> families() {
    return {
        {"post_ops", "POST", "/ops$", [](WireCalls& t) { return shown(wire::upload::post_ops(t.url, *t.device, t.user_id, {})); }, true},
        {"get_ops", "GET", "/ops", [](WireCalls& t) { return shown(wire::pull::get_ops(t.url, *t.device, t.user_id, 0, {}, {})); }, true},
        {"list_devices", "GET", "/devices$", [](WireCalls& t) { return shown(wire::devices::list_devices(t.url, *t.device, t.user_id)); }, true},
        {"get_epoch_keys", "GET", "/epochs/keys$", [](WireCalls& t) { return shown(wire::epochs::get_epoch_keys(t.url, *t.device, t.user_id)); }, true},
        {"quota", "GET", "/quota$", [](WireCalls& t) { return shown(wire::quota::get_quota(t.url, *t.device, t.user_id)); }, true},
        {"delete_account", "DELETE", "/users/[^/]+$", [](WireCalls& t) { return shown(wire::account::delete_account(t.url, *t.device, t.user_id)); }, true},
        {"get_attachment", "GET", "/attachments/", [](WireCalls& t) { return shown(wire::attachment_object::get_attachment(t.url, *t.device, t.user_id, std::string(64, 'a'))); }, true},
        {"pair_status", "GET", "/pair/status", [](WireCalls& t) { return shown(wire::pair::pair_status(t.url, t.user_id, "0b9e2a4c-1f6d-4c3a-9e8b-7d6c5b4a3f21")); }, false},
        {"pair_upload", "POST", "/pair/upload", [](WireCalls& t) { return shown(wire::pair::pair_upload_ephemeral(t.url, t.user_id, "0b9e2a4c-1f6d-4c3a-9e8b-7d6c5b4a3f21", "AA==")); }, false},
        {"init", "POST", "/devices/init", [](WireCalls& t) { return shown(wire::enroll::init(t.url, *t.user, *t.device, "x")); }, false},
    };
  }
};

// Runs 10 families against 11 answers. One group of families turns 429 and 503 into a throttled
// error with an optional delay; pairing and enrolment report them like any other status.
TEST_F(WireFaults, FailedAnswersPerFamily) {
  // Members the client does not know, inside the error and beside it, must not stop the envelope
  // from being understood.
  const json envelope = {{"error", {{"code", "not_here"}, {"message", "gone"}, {"extra", 1}}}, {"more", true}};
  struct Case {
    // The answer the relay is told to give instead of its own.
    json action;
    std::string shared_text;  // families on the shared mapping
    // An empty text means that these families are not checked for this row.
    std::string own_text;     // pairing and enrolment
  };
  // A delay is reported when Retry-After is a whole number of seconds: " +7 " gives 7s, while
  // "-1", "1.5" and a date give no delay. An envelope without a message, or with "code" twice, is
  // shown as an unparseable body.
  const std::vector<Case> cases = {
      {{{"status", 429}, {"headers", {{"Retry-After", "120"}}}, {"body", ""}}, "relay throttled, retry after 120s",
       "relay returned 429 (unparseable body): "},
      {{{"status", 503}, {"headers", {{"Retry-After", " +7 "}}}, {"body", envelope}}, "relay throttled, retry after 7s",
       "relay returned 503 not_here: gone"},
      {{{"status", 429}, {"headers", {{"Retry-After", "-1"}}}, {"body", ""}}, "relay throttled", ""},
      {{{"status", 429}, {"headers", {{"Retry-After", "1.5"}}}, {"body", ""}}, "relay throttled", ""},
      {{{"status", 429}, {"headers", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}, {"body", ""}}, "relay throttled", ""},
      {{{"status", 429}, {"body", envelope}}, "relay throttled", "relay returned 429 not_here: gone"},
      {{{"status", 404}, {"body", envelope}}, "relay returned 404 not_here: gone", "relay returned 404 not_here: gone"},
      {{{"status", 400}, {"body", R"({"error":{"code":"c"}})"}}, R"(relay returned 400 (unparseable body): {"error":{"code":"c"}})",
       R"(relay returned 400 (unparseable body): {"error":{"code":"c"}})"},
      {{{"status", 400}, {"body", "plain words"}}, "relay returned 400 (unparseable body): plain words",
       "relay returned 400 (unparseable body): plain words"},
      {{{"status", 400}, {"body", ""}}, "relay returned 400 (unparseable body): ", "relay returned 400 (unparseable body): "},
      {{{"status", 400}, {"body", R"({"error":{"code":"a","message":"b","code":"c"}})"}},
       R"(relay returned 400 (unparseable body): {"error":{"code":"a","message":"b","code":"c"}})", ""},
  };
  for (const Family& f : families()) {
    for (const Case& c : cases) {
      // The fault matches method and path, so it hits the call made on the next line.
      fault(f.method, f.path, c.action);
      const std::string got = f.call(*this);
      // The flag of the family decides which of the two expected texts applies.
      const std::string& want = f.shared_mapping ? c.shared_text : c.own_text;
      if (!want.empty()) {
        EXPECT_EQ(got, want) << f.name << " " << c.action.dump();
      }
      // Removes the fault before the next combination sets its own.
      relay().clear_faults();
    }
  }
}

// libcurl is opened on the first request: without it every call answers
// that text and nothing reaches the relay; once it can be opened, calls go.
TEST_F(WireFaults, WithoutLibcurlEveryCallSaysSoAndSendsNothing) {
  const int64_t before = last_seq();
  // Makes opening the library fail on purpose. It is undone below before the final checks; left in
  // place, it would also reach later tests in the same process.
  base::dynlib::refuse_for_tests("libcurl.so");
  for (const Family& f : families()) {
    const std::string got = f.call(*this);
    // The two parts are searched separately, so whatever the loader says between them is free to
    // differ.
    EXPECT_NE(got.find("could not load libcurl.so"), std::string::npos) << f.name << ": " << got;
    EXPECT_NE(got.find("(needed for the relay client)"), std::string::npos) << f.name << ": " << got;
  }
  base::dynlib::refuse_for_tests("");
  EXPECT_EQ(last_seq(), before);
  // A failed load must not be remembered: the same process can make calls as soon as the library
  // opens.
  EXPECT_TRUE(wire::devices::list_devices(url, *device, user_id).ok());
}

// For self-enrolment a 409 has one meaning, so the client uses a fixed code and message and
// ignores the body. Init passes on whatever the relay said.
TEST_F(WireFaults, FixedConflictOfSelfEnrolOnly) {
  // One body is empty and the other is a well-formed envelope with a different code. Both must
  // lead to the same fixed text.
  for (const json& body : {json(""), json({{"error", {{"code", "other"}, {"message", "m"}}}})}) {
    fault("POST", "/self-enroll$", {{"status", 409}, {"body", body}});
    EXPECT_EQ(shown(wire::enroll::self_enroll(url, *user, *device, "x")),
              "relay returned 409 relay_already_claimed: this relay already has a registered user");
  }
  fault("POST", "/devices/init$", {{"status", 409}, {"body", {{"error", {{"code", "account_exists"}, {"message", "m"}}}}}});
  EXPECT_EQ(shown(wire::enroll::init(url, *user, *device, "x")), "relay returned 409 account_exists: m");
  // The relay's own answer to a second user.
  auto other = sync::keys::user_keys_from_phrase(sync::keys::generate_seed_phrase());
  EXPECT_EQ(shown(wire::enroll::self_enroll(url, other, sync::keys::generate_device_keys(), "x")),
            "relay returned 409 relay_already_claimed: this relay already has a registered user");
}

TEST_F(WireFaults, BodyDroppedMidWay) {
  // Families that decode the reply as they read it name the call in the error, the others say just
  // "transport: ". The indexes follow the order of families().
  const std::vector<std::pair<Family, std::string>> want_prefix = {
      {families()[0], "transport: "}, {families()[1], "transport: "}, {families()[2], "transport: decode list_devices: "},
      {families()[3], "transport: decode get_epoch_keys: "}, {families()[4], "transport: decode quota: "},
      {families()[6], "transport: "}, {families()[7], "transport: "}};
  for (const auto& [f, prefix] : want_prefix) {
    // The part that arrives is blanks, since the JSON comes after 4000 of them. A client that
    // ignored the broken connection would see an empty document and call it malformed.
    fault(f.method, f.path, {{"status", 200}, {"body", std::string(4000, ' ') + "{}"}, {"drop", "mid_body"}});
    const std::string got = f.call(*this);
    // rfind with position 0 looks at the start alone, so this is a test for a prefix.
    EXPECT_EQ(got.rfind(prefix, 0), 0u) << f.name << ": " << got;
    // The connection broke, so the failure has to be told apart from a relay that sent bad JSON.
    EXPECT_EQ(got.find("malformed"), std::string::npos) << f.name << ": " << got;
    relay().clear_faults();
  }
  // An error answer whose body breaks off: the shared mapping reads it as empty,
  // pairing calls cannot read it at all.
  fault("GET", "/quota$", {{"status", 500}, {"body", std::string(3000, 'x')}, {"drop", "mid_body"}});
  EXPECT_EQ(shown(wire::quota::get_quota(url, *device, user_id)), "relay returned 500 (unparseable body): ");
  fault("GET", "/pair/status", {{"status", 500}, {"body", std::string(3000, 'x')}, {"drop", "mid_body"}});
  EXPECT_EQ(shown(wire::pair::pair_status(url, user_id, "0b9e2a4c-1f6d-4c3a-9e8b-7d6c5b4a3f21")).rfind("transport: ", 0), 0u);
}

// Some calls need nothing from a successful reply and accept any body. Others need a member of it,
// so for them an empty or incomplete body is an error even with a success status.
TEST_F(WireFaults, SuccessAnswersWithoutBodies) {
  // The bodies are not valid JSON, which shows that these two calls go by the status alone.
  for (int status : {200, 201, 204}) {
    fault("PUT", "/recovery-key$", {{"status", status}, {"body", "not json"}});
    EXPECT_EQ(shown(wire::epochs::put_recovery_key(url, *device, user_id, "k")), "ok") << status;
    fault("POST", "/pair/finalize$", {{"status", status}, {"body", ""}});
    EXPECT_EQ(shown(wire::pair::pair_finalize(url, *device, user_id, "t", {})), "ok") << status;
  }
  fault("PUT", "/attachments/", {{"status", 204}, {"body", ""}});
  // The caller needs the stored size, so a 204 without a body does not count as success here.
  EXPECT_EQ(shown(wire::attachment_object::put_attachment(url, *device, user_id, "k", {1})).rfind("malformed response: ", 0), 0u);
  fault("DELETE", "/attachments/", {{"status", 200}, {"body", R"({"deleted":true})"}});
  // The flag arrived but the byte count did not. The error names the missing member instead of
  // reporting zero.
  EXPECT_EQ(shown(wire::attachment_object::delete_attachment(url, *device, user_id, "k")),
            "malformed response: missing field `freed_bytes`");
}

// Every call that reads a reply reads it within the depth limit, and reads
// nothing past the value: not a NUL byte and what follows it.
TEST_F(WireFaults, DeepOrNulSuffixedRepliesAreRefused) {
  using namespace std::string_literals;
  // Several replies carry ids that are checked as UUIDs, so a made-up word would fail before depth
  // or NUL matter.
  const std::string uuid = "0b9e2a4c-1f6d-4c3a-9e8b-7d6c5b4a3f21";
  struct Row {
    std::string name, method, path;
    std::string reply;  // a reply the call accepts
    std::function<std::string(WireCalls&)> call;
    // Largest reply the call reads: 16 MiB unless the row says otherwise. The two attachment rows
    // have 65536 bytes.
    std::size_t cap = 16u << 20;
  };
  const std::vector<Row> rows = {
      {"self_enroll", "POST", "/self-enroll$", R"({"user_id":")" + uuid + R"(","device_id":")" + uuid + "\"}",
       [](WireCalls& t) { return shown(wire::enroll::self_enroll(t.url, *t.user, *t.device, "x")); }},
      {"list_devices", "GET", "/devices$", R"({"devices":[]})",
       [](WireCalls& t) { return shown(wire::devices::list_devices(t.url, *t.device, t.user_id)); }},
      {"get_epoch_keys", "GET", "/epochs/keys$", R"({"current_epoch":0})",
       [](WireCalls& t) { return shown(wire::epochs::get_epoch_keys(t.url, *t.device, t.user_id)); }},
      {"get_recovery_keys", "GET", "/epochs/recovery-keys$", R"({"keys":[]})",
       [](WireCalls& t) { return shown(wire::epochs::get_recovery_keys(t.url, *t.device, t.user_id)); }},
      {"post_epochs", "POST", "/epochs$", R"({"current_epoch":1})",
       [](WireCalls& t) { return shown(wire::epochs::post_epochs(t.url, *t.device, t.user_id, 1, {}, {})); }},
      {"get_ops", "GET", "/ops", R"({"ops":[],"has_more":false})",
       [](WireCalls& t) { return shown(wire::pull::get_ops(t.url, *t.device, t.user_id, 0, {}, {})); }},
      {"post_ops", "POST", "/ops$", R"({"need_upload":[]})",
       [](WireCalls& t) { return shown(wire::upload::post_ops(t.url, *t.device, t.user_id, {})); }},
      {"put_blob", "PUT", "/blobs/", R"({"user_seq":1})",
       [](WireCalls& t) { return shown(wire::upload::put_blob(t.url, *t.device, t.user_id, "h", {1})); }},
      {"pair_start", "POST", "/pair/start$", R"({"pair_token":")" + uuid + R"(","expires_at":1})",
       [](WireCalls& t) { return shown(wire::pair::pair_start(t.url, *t.device, t.user_id, 60)); }},
      {"pair_status", "GET", "/pair/status", R"({"status":"pending"})",
       [uuid](WireCalls& t) { return shown(wire::pair::pair_status(t.url, t.user_id, uuid)); }},
      {"pair_ephemeral", "GET", "/pair/ephemeral", R"({"ephemeral_pub":"AA=="})",
       [uuid](WireCalls& t) { return shown(wire::pair::pair_ephemeral(t.url, *t.device, t.user_id, uuid)); }},
      {"pair_fetch_wrapped", "GET", "/pair/wrapped", R"({"wrapped":"AA=="})",
       [uuid](WireCalls& t) { return shown(wire::pair::pair_fetch_wrapped(t.url, t.user_id, uuid)); }},
      {"quota", "GET", "/quota$", R"({"used":0,"cap":null,"tier":"t"})",
       [](WireCalls& t) { return shown(wire::quota::get_quota(t.url, *t.device, t.user_id)); }},
      {"email_status", "GET", "/email-status$", R"({"email":null,"verified":false})",
       [](WireCalls& t) { return shown(wire::account::email_status(t.url, *t.device)); }},
      {"put_attachment", "PUT", "/attachments/", R"({"stored_bytes":1})",
       [](WireCalls& t) {
         return shown(wire::attachment_object::put_attachment(t.url, *t.device, t.user_id, std::string(64, 'a'), {1}));
       },
       65536},
      {"delete_attachment", "DELETE", "/attachments/", R"({"deleted":true,"freed_bytes":1})",
       [](WireCalls& t) {
         return shown(wire::attachment_object::delete_attachment(t.url, *t.device, t.user_id, std::string(64, 'a')));
       },
       65536},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fault(r.method, r.path, {{"status", 200}, {"body", r.reply}});
    // The unchanged reply must pass first; otherwise the refusals below could have another cause
    // than the depth or the NUL.
    ASSERT_EQ(r.call(*this), "ok");
    // 200,000 arrays deep (400 KB), or as deep as a small cap lets through.
    const std::size_t n = std::min<std::size_t>(200000, (r.cap - 16) / 2);
    // The brackets are balanced, so the text is valid JSON apart from its depth.
    fault(r.method, r.path, {{"status", 200}, {"body", "{\"a\":" + std::string(n, '[') + std::string(n, ']') + "}"}});
    const std::string deep = r.call(*this);
    EXPECT_NE(deep.find("nesting deeper than 128"), std::string::npos) << deep;
    // The s suffix keeps the NUL and what follows it in the string; without it the reply would be
    // sent unchanged.
    fault(r.method, r.path, {{"status", 200}, {"body", r.reply + "\0{\"evil\":1}"s}});
    const std::string nul = r.call(*this);
    // The position is counted from 0, so it equals the length of the valid reply: for
    // {"devices":[]} the NUL is byte 14.
    EXPECT_NE(nul.find("invalid JSON at byte " + std::to_string(r.reply.size())), std::string::npos) << nul;
    relay().clear_faults();
  }
  // An error envelope with more after a NUL is no envelope.
  fault("GET", "/quota$", {{"status", 404}, {"body", R"({"error":{"code":"c","message":"m"}})" "\0x"s}});
  EXPECT_EQ(shown(wire::quota::get_quota(url, *device, user_id)).rfind("relay returned 404 (unparseable body): ", 0), 0u);
}

// Each limit is tried exactly and one past it. Pulls and attachment objects follow five redirects,
// the device list ten.
TEST_F(WireCalls, RedirectLimits) {
  struct Case {
    std::string name, method, path;
    int hops;
    bool ok;
    std::function<std::string()> call;
  };
  const auto get_ops = [&] { return shown(wire::pull::get_ops(url, *device, user_id, 0, {}, {})); };
  const auto list = [&] { return shown(wire::devices::list_devices(url, *device, user_id)); };
  // No object is stored under this key, so the relay's own refusal at the end of the chain counts
  // as success: it shows that the redirects were followed all the way.
  const auto object = [&] {
    auto r = wire::attachment_object::get_attachment(url, *device, user_id, std::string(64, 'a'));
    return r.ok() || r.error().kind == wire::WireError::Kind::Relay ? std::string("ok") : r.error().display();
  };
  const std::vector<Case> cases = {
      {"pull 5", "GET", "/ops", 5, true, get_ops},      {"pull 6", "GET", "/ops", 6, false, get_ops},
      {"object 5", "GET", "/attachments/", 5, true, object}, {"object 6", "GET", "/attachments/", 6, false, object},
      {"devices 10", "GET", "/devices$", 10, true, list}, {"devices 11", "GET", "/devices$", 11, false, list},
  };
  for (const Case& c : cases) {
    // The relay answers with this many redirects before it handles the request itself.
    relay().fault({{"match", {{"method", c.method}, {"path", c.path}}}, {"action", {{"redirect", {{"hops", c.hops}}}}}});
    const std::string got = c.call();
    if (c.ok) {
      EXPECT_EQ(got, "ok") << c.name;
    } else {
      EXPECT_EQ(got.rfind("transport: ", 0), 0u) << c.name << ": " << got;
    }
    relay().clear_faults();
  }
}

TEST_F(WireCalls, RedirectsStayOnHttpsUnlessLoopbackHttp) {
  // A loopback http relay may redirect to another loopback http URL.
  relay().fault({{"match", {{"method", "GET"}, {"path", "/quota$"}}},
                 {"action", {{"redirect", {{"hops", 1}, {"to", relay().origin() + "/v1/users/" + user_id + "/quota"}}}}}});
  EXPECT_EQ(shown(wire::quota::get_quota(url, *device, user_id)), "ok");

  relay_test::RelayProcess tls({"single_user", true, ""});
  wire::Tuning t;
  // The second relay uses a throwaway certificate, so its authority has to be made known before
  // the first call to it.
  t.ca_file = tls.ca_file();
  wire::set_tuning_for_tests(t);
  auto enrolled = wire::enroll::self_enroll(tls.base_url(), *user, *device, "d");
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().display();
  // Guards the test itself: if this relay spoke plain http, the redirect below would be an allowed
  // one.
  ASSERT_EQ(tls.base_url().rfind("https://", 0), 0u);
  const std::string uid = enrolled.value().user_id;
  EXPECT_EQ(shown(wire::quota::get_quota(tls.base_url(), *device, uid)), "ok");
  // From the TLS relay to the plain one. The target is loopback http, which was fine from a
  // loopback http relay above, so the https start is what makes the difference.
  tls.fault({{"match", {{"method", "GET"}, {"path", "/quota$"}}},
             {"action", {{"redirect", {{"hops", 1}, {"to", relay().origin() + "/v1/users/" + uid + "/quota"}}}}}});
  const int64_t plain_before = last_seq();
  const std::string refused = shown(wire::quota::get_quota(tls.base_url(), *device, uid));
  EXPECT_EQ(refused.rfind("transport: ", 0), 0u) << refused;
  // The error alone could also come from a request that was sent and failed. The empty log shows
  // that the plain relay never got one.
  EXPECT_TRUE(relay().requests(plain_before).empty()) << "followed an https relay down to http";
  // Without the test CA the throwaway certificate is refused.
  wire::set_tuning_for_tests({});
  // With default tuning the client no longer knows the test authority, so the same call fails
  // during the TLS handshake.
  EXPECT_EQ(shown(wire::quota::get_quota(tls.base_url(), *device, uid)).rfind("transport: ", 0), 0u);
  // An http base URL that is not loopback is refused before anything is sent.
  EXPECT_EQ(shown(wire::quota::get_quota("http://192.0.2.1:9", *device, uid)).rfind("transport: ", 0), 0u);
}

// The wait for the response head and the reading of the body have a limit each, so a reply may
// take longer than either one in total.
TEST_F(WireCalls, HeadAndBodyAreTimedApart) {
  wire::set_tuning_for_tests(shrunk(wire::Millis(600)));
  struct Case {
    std::string name;
    json action;
    std::string want_prefix;
  };
  // With 600 ms per phase, a head after 1200 ms is late. In the second row the head takes 400 ms
  // and the body pauses 80 ms between chunks: together over 600 ms, but each phase is in time. In
  // the third the 150 ms pauses add up to over a second of body.
  const std::vector<Case> cases = {
      {"late head", {{"status", 200}, {"body", R"({"current_epoch":0})"}, {"pace", {{"head_delay_ms", 1200}}}},
       "transport: operation timed out before the response head"},
      {"head and body each in time",
       {{"status", 200}, {"body", R"({"current_epoch":0}     )"},
        {"pace", {{"head_delay_ms", 400}, {"chunk_bytes", 5}, {"chunk_delay_ms", 80}}}},
       "ok"},
      {"body too slow",
       {{"status", 200}, {"body", R"({"current_epoch":0}                         )"},
        {"pace", {{"head_delay_ms", 100}, {"chunk_bytes", 5}, {"chunk_delay_ms", 150}}}},
       "transport: decode get_epoch_keys: operation timed out while reading"},
  };
  for (const Case& c : cases) {
    fault("GET", "/epochs/keys$", c.action);
    const std::string got = shown(wire::epochs::get_epoch_keys(url, *device, user_id));
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << c.name << ": " << got;
    relay().clear_faults();
  }
  // 42 bytes in chunks of three with 60 ms between them take well over 600 ms, though no single
  // pause is long. The limit covers the whole body, not the gap between two reads.
  fault("GET", "/ops", {{"status", 200}, {"body", std::string(40, ' ') + "{}"},
                        {"pace", {{"chunk_bytes", 3}, {"chunk_delay_ms", 60}}}});
  EXPECT_EQ(shown(wire::pull::get_ops(url, *device, user_id, 0, {}, {})).rfind("transport: operation timed out", 0), 0u);
}

TEST_F(WireCalls, ObjectCapsAndBudgets) {
  namespace ao = wire::attachment_object;
  const std::string key(64, 'a');
  const auto get = [&] { return ao::get_attachment(url, *device, user_id, key); };
  // Exactly the limit, 104 MiB, must still be accepted and returned in full.
  fault("GET", "/attachments/", {{"status", 200}, {"body_bytes", 109051904}});
  auto full = get();
  ASSERT_TRUE(full.ok()) << shown(full);
  EXPECT_EQ(full.value().size(), 109051904u);
  // One byte more without a Content-Length, so the excess can be noticed only by counting while
  // reading.
  fault("GET", "/attachments/", {{"status", 200}, {"body_bytes", 109051905}, {"content_length", nullptr}});
  EXPECT_EQ(shown(get()), "malformed response: attachment body exceeded max 109051904 bytes");
  // Here the announced length is already too large, and the call gives up on the header without
  // needing a body.
  fault("GET", "/attachments/", {{"status", 200}, {"body", ""}, {"content_length", 109051905}});
  EXPECT_EQ(shown(get()), "malformed response: attachment content-length 109051905 exceeds max 109051904 bytes");

  // Builds a valid reply of exactly `size` bytes: 25 for the opening part, 2 for the closing quote
  // and brace, and padding between them. For 65536 that makes 65509 letters.
  const auto control_of = [](std::size_t size) {
    std::string head = R"({"stored_bytes":7,"pad":")";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  fault("PUT", "/attachments/", {{"status", 200}, {"body", control_of(65536)}});
  EXPECT_EQ(shown(ao::put_attachment(url, *device, user_id, key, {1})), "ok");
  // One byte over the limit for control replies, refused by its header here and by counting in the
  // next case.
  fault("PUT", "/attachments/", {{"status", 200}, {"body", control_of(65537)}});
  EXPECT_EQ(shown(ao::put_attachment(url, *device, user_id, key, {1})),
            "malformed response: attachment content-length 65537 exceeds max 65536 bytes");
  fault("PUT", "/attachments/", {{"status", 200}, {"body", control_of(65537)}, {"content_length", nullptr}});
  EXPECT_EQ(shown(ao::put_attachment(url, *device, user_id, key, {1})),
            "malformed response: attachment body exceeded max 65536 bytes");

  testing_support::LogCapture logs;
  // The error body is too long to read, yet the status must survive: the result stays a relay
  // error with 500, and a note on the failed read stands where the body text would be.
  fault("GET", "/attachments/", {{"status", 500}, {"body_bytes", 70000}, {"content_length", nullptr}});
  EXPECT_EQ(shown(get()),
            "relay returned 500 (unparseable body): error body was not readable within 65536 bytes / 60s and was "
            "discarded: malformed response: attachment body exceeded max 65536 bytes");
  EXPECT_TRUE(logs.contains("attachment object: unreadable 500 error body: malformed response: attachment body exceeded max 65536 bytes"));
  // Sent as base64 because a JSON string in the fault description cannot carry bytes that are not
  // UTF-8.
  fault("GET", "/attachments/", {{"status", 500}, {"body_b64", b64("bad \xff\xfe end")}});
  // Each of the two invalid bytes becomes one replacement character, so the display text is valid
  // UTF-8.
  EXPECT_EQ(shown(get()), "relay returned 500 (unparseable body): bad \xEF\xBF\xBD\xEF\xBF\xBD end");
  fault("GET", "/attachments/", {{"status", 404}, {"body", {{"error", {{"code", "object_not_found"}, {"message", "no"}}}}}});
  EXPECT_EQ(shown(get()), "relay returned 404 object_not_found: no");

  // The stall message, under a clock that jumps past the budget after the first read.
  wire::Tuning t;
  // Shared rather than captured by value, so that every copy of the clock function counts on and
  // the test can set it back to zero.
  auto calls = std::make_shared<int>(0);
  t.monotonic = [calls] {
    // The first reading marks the start and each later one is 4362.25 seconds on, so the budget is
    // overrun without any waiting.
    return (*calls)++ == 0 ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(4362250000000);
  };
  wire::set_tuning_for_tests(t);
  fault("GET", "/attachments/", {{"status", 200}, {"body", "0123456789"}});
  // The budget fits the size limit at the floor rate: 109051904 bytes at 25000 B/s take 4362.08
  // seconds, in whole seconds 4362.
  EXPECT_EQ(shown(get()),
            "transport: object body stalled: 10 bytes in 4362.25s, past the 4362s budget (floor rate 25000 B/s)");
  EXPECT_TRUE(logs.contains("attachment object: object body stalled: 10 bytes in 4362.25s"));
  // Exactly at the budget is still within it.
  *calls = 0;
  // The new function uses the same counter, which is why it is reset first. 4362 seconds exactly
  // must pass, so the budget is exceeded only by more than that.
  t.monotonic = [calls] { return (*calls)++ == 0 ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(4362000000000); };
  wire::set_tuning_for_tests(t);
  fault("GET", "/attachments/", {{"status", 200}, {"body", "0123456789"}});
  EXPECT_EQ(shown(get()), "ok");
}

TEST_F(WireCalls, ReplyCaps) {
  const auto get_ops = [&] { return shown(wire::pull::get_ops(url, *device, user_id, 0, {}, {})); };
  // One byte over 16 MiB, sent without a length. Blanks are legal before a JSON value, so the size
  // is the one thing to object to.
  fault("GET", "/ops", {{"status", 200}, {"body_bytes", (16 << 20) + 1}, {"content_length", nullptr}, {"fill", " "}});
  EXPECT_EQ(get_ops(), "transport: reply body exceeded max 16777216 bytes");
  // The body would fit, but the announced length is one too many; the header is enough for a
  // refusal.
  fault("GET", "/ops", {{"status", 200}, {"body", "{}"}, {"content_length", (16 << 20) + 1}});
  EXPECT_EQ(get_ops(), "transport: reply content-length 16777217 exceeds max 16777216 bytes");
  // Blobs have a limit of their own, 256 MiB, sixteen times that of the JSON replies.
  fault("GET", "/blobs/", {{"status", 200}, {"body", ""}, {"content_length", (256 << 20) + 1}});
  EXPECT_EQ(shown(wire::pull::get_blob(url, *device, user_id, "h")),
            "transport: reply content-length 268435457 exceeds max 268435456 bytes");
  fault("GET", "/devices$", {{"status", 200}, {"body", "{}"}, {"content_length", (16 << 20) + 1}});
  EXPECT_EQ(shown(wire::devices::list_devices(url, *device, user_id)),
            "transport: decode list_devices: reply content-length 16777217 exceeds max 16777216 bytes");
  // An error body past its cap reads as empty on the shared mapping.
  fault("GET", "/quota$", {{"status", 400}, {"body_bytes", 70000}, {"content_length", nullptr}});
  EXPECT_EQ(shown(wire::quota::get_quota(url, *device, user_id)), "relay returned 400 (unparseable body): ");
  fault("GET", "/pair/status", {{"status", 400}, {"body_bytes", 70000}, {"content_length", nullptr}});
  // Pairing calls do not fall back to an empty body: an error body over 65536 bytes turns the
  // whole answer into a transport error, and the 400 is not shown.
  EXPECT_EQ(shown(wire::pair::pair_status(url, user_id, "t")), "transport: reply body exceeded max 65536 bytes");
}

TEST_F(WireCalls, IdsAreEncodedAndSignedAsSent) {
  // Holds a slash, a question mark, a percent sign, a space and a letter of two UTF-8 bytes. Left
  // as they are, the first two would split the id into path and query.
  const std::string odd = "a/b?c%d e\xC3\xA9";
  // The percent sign itself becomes %25, so the relay gets the original id back after decoding
  // once. The accented letter is encoded byte by byte.
  const std::string enc = "a%2Fb%3Fc%25d%20e%C3%A9";
  const std::string u = "/v1/users/" + user_id;
  struct Case {
    std::string target;
    std::function<void()> call;
  };
  // The results are thrown away because the relay may well refuse such ids; what counts is the
  // request it logged.
  const std::vector<Case> cases = {
      {"/v1/users/" + enc + "/ops?since=0", [&] { (void)wire::pull::get_ops(url, *device, odd, 0, {}, {}); }},
      {u + "/blobs/" + enc, [&] { (void)wire::pull::get_blob(url, *device, user_id, odd); }},
      {u + "/blobs/" + enc, [&] { (void)wire::upload::put_blob(url, *device, user_id, odd, {1}); }},
      {u + "/devices/" + enc, [&] { (void)wire::devices::revoke_device(url, *device, user_id, odd); }},
      {u + "/devices/" + enc + "/kex", [&] { (void)wire::devices::put_device_kex(url, *device, user_id, odd, "k"); }},
      {u + "/attachments/" + enc, [&] { (void)wire::attachment_object::get_attachment(url, *device, user_id, odd); }},
      {u + "/devices/pair/ephemeral?pair_token=" + enc, [&] { (void)wire::pair::pair_ephemeral(url, *device, user_id, odd); }},
      {"/v1/users/" + enc + "/quota", [&] { (void)wire::quota::get_quota(url, *device, odd); }},
      {"/v1/users/" + enc + "/epochs/keys", [&] { (void)wire::epochs::get_epoch_keys(url, *device, odd); }},
  };
  for (const Case& c : cases) {
    const int64_t s = last_seq();
    c.call();
    const json log = relay().requests(s);
    ASSERT_EQ(log.size(), 1u) << c.target;
    EXPECT_EQ(log[0].at("target"), c.target);
    // A valid signature shows that the encoded form was signed, the same text that went over the
    // wire.
    EXPECT_EQ(log[0].at("signature"), "valid") << c.target;
  }
  const int64_t s = last_seq();
  (void)wire::pair::pair_status(url, odd, odd);
  // The unsigned variant, with the odd id both in the path and in the query.
  EXPECT_EQ(relay().requests(s).at(0).at("target"), "/v1/users/" + enc + "/devices/pair/status?pair_token=" + enc);
}

// Ids from the relay are used later in request paths, as in revoke_device, so one with a slash or
// a question mark could point a request elsewhere. Each call that returns such an id refuses the
// whole reply.
TEST_F(WireCalls, RelayIdsMustBeUuids) {
  // Complete except for the device id, so the error cannot come from a missing member.
  const std::string bad_ops = R"({"ops":[{"user_seq":1,"blob_hash":"h","blob_size":1,"doc_id_ct":"d","op_kind":"k","device_id":"../x","created_at":1}]})";
  fault("GET", "/ops", {{"status", 200}, {"body", bad_ops}});
  EXPECT_EQ(shown(wire::pull::get_ops(url, *device, user_id, 0, {}, {})),
            "malformed response: invalid value for `device_id`: expected a UUID");
  fault("GET", "/devices$", {{"status", 200}, {"body", R"({"devices":[{"id":"x/../y","created_at":1}]})"}});
  // The same check inside a call that decodes while reading, so the error has the transport prefix
  // and not "malformed response".
  EXPECT_EQ(shown(wire::devices::list_devices(url, *device, user_id)),
            "transport: decode list_devices: invalid value for `id`: expected a UUID");
  fault("POST", "/pair/start$", {{"status", 200}, {"body", R"({"pair_token":"t?x","expires_at":1})"}});
  EXPECT_EQ(shown(wire::pair::pair_start(url, *device, user_id, 60)),
            "malformed response: invalid value for `pair_token`: expected a UUID");
  // The device id is a proper UUID, so the error must name the user id.
  fault("POST", "/self-enroll$", {{"status", 200}, {"body", R"({"user_id":"u/v","device_id":"0b9e2a4c-1f6d-4c3a-9e8b-7d6c5b4a3f21"})"}});
  EXPECT_EQ(shown(wire::enroll::self_enroll(url, *user, *device, "x")),
            "malformed enroll response: invalid value for `user_id`: expected a UUID");
  // Upper-case UUID text is still UUID text.
  fault("GET", "/pair/status", {{"status", 200}, {"body", R"({"status":"ready","user_id":"0B9E2A4C-1F6D-4C3A-9E8B-7D6C5B4A3F21"})"}});
  EXPECT_EQ(shown(wire::pair::pair_status(url, user_id, "t")), "ok");
}

// The call lists the devices, looks for its own id and publishes its key if the listed one is
// missing or different. Its value tells whether it published.
TEST_F(WireCalls, BackfillPublishesMissingOrForeignKeys) {
  const std::string own = device->device_id.to_string();
  const std::string kex = sync::codec::base64_encode(sync::x25519_public_key(device->kex));
  const auto backfill = [&] { return wire::devices::backfill_device_kex_if_needed(url, *device, user_id); };
  // Enrolled with its key: nothing to do.
  auto first = backfill();
  ASSERT_TRUE(first.ok()) << shown(first);
  EXPECT_FALSE(first.value());
  struct Case {
    // Inserted into the reply as it stands, so a string brings its own quotes and null has none.
    std::string listed_kex;  // JSON value text
    bool publishes;
  };
  // A null, an empty text and the key of somebody else all lead to publishing; the device's own
  // key does not.
  for (const Case& c : std::vector<Case>{{"null", true}, {"\"\"", true}, {"\"" + b64(std::string(32, 'z')) + "\"", true},
                                         {"\"" + kex + "\"", false}}) {
    // The fault covers the listing alone. The PUT that may follow goes to the relay itself and is
    // logged there.
    fault("GET", "/devices$", {{"status", 200},
                               {"body", R"({"devices":[{"id":")" + own + R"(","created_at":1,"device_kex_pub":)" + c.listed_kex + "}]}"}});
    const int64_t s = last_seq();
    auto r = backfill();
    ASSERT_TRUE(r.ok()) << shown(r);
    EXPECT_EQ(r.value(), c.publishes) << c.listed_kex;
    const json log = relay().requests(s);
    // The listing and the PUT, or the listing alone when the key is already right.
    EXPECT_EQ(log.size(), c.publishes ? 2u : 1u);
    if (c.publishes) {
      EXPECT_EQ(unb64(log.back().at("body")), R"({"device_kex_pub":")" + kex + "\"}");
    }
  }
  // Another letter case of the id is another device.
  std::string upper = own;
  // std::toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  fault("GET", "/devices$", {{"status", 200}, {"body", R"({"devices":[{"id":")" + upper + R"(","created_at":1}]})"}});
  // The device is not found under its exact id, so there is no entry to complete and nothing is
  // published. An empty list, below, ends the same way.
  EXPECT_FALSE(backfill().value());
  fault("GET", "/devices$", {{"status", 200}, {"body", R"({"devices":[]})"}});
  EXPECT_FALSE(backfill().value());
}

// Provokes failures of several kinds with a known password and pairing token, then searches all
// error texts and log lines for them. The token is at risk because some calls carry it in the URL.
TEST_F(WireCalls, NoSecretsInErrorsOrLogs) {
  // Has to start before the first call, or the lines logged by the early failures would be missed.
  testing_support::LogCapture logs;
  const std::string password = "correct horse battery";
  const std::string token = "0b9e2a4c-1f6d-4c3a-9e8b-7d6c5b4a3f21";
  std::vector<std::string> texts;
  fault("POST", "/account/email", {{"status", 500}, {"body", ""}});
  texts.push_back(shown(wire::account::set_email(url, *device, "a@b.c", password)));
  // Fails on the way to the relay rather than in its answer, so the text is made by the transport
  // and could quote the request.
  texts.push_back(shown(wire::account::set_email("http://127.0.0.1:9", *device, "a@b.c", password)));
  texts.push_back(shown(wire::pair::pair_status("http://127.0.0.1:9", user_id, token)));
  // The base URL already contains a question mark, which must not lead to an error text that
  // repeats the URL with the token.
  texts.push_back(shown(wire::pair::pair_fetch_wrapped("http://127.0.0.1:9/x?y", user_id, token)));
  // The head comes after 800 ms against a limit of 300, which adds the time-out text to the
  // collection.
  wire::set_tuning_for_tests(shrunk(wire::Millis(300)));
  fault("GET", "/pair/wrapped", {{"status", 200}, {"body", "{}"}, {"pace", {{"head_delay_ms", 800}}}});
  texts.push_back(shown(wire::pair::pair_fetch_wrapped(url, user_id, token)));
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find(password), std::string::npos) << t;
    EXPECT_EQ(t.find(token), std::string::npos) << t;
    // Not even the parameter name may appear; its presence would mean that the query string was
    // copied into the error.
    EXPECT_EQ(t.find("pair_token="), std::string::npos) << t;
  }
  // The calls may log more than they return, so the captured lines are searched as well.
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
}

}  // namespace

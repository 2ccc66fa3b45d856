/*
 * Announces ops by their metadata, then sends sealed bytes one blob at a time. post_ops answers
 * with the hashes the relay wants uploaded and the ops it acknowledges; put_blob answers with one
 * sequence number. The two are not chained here: the caller goes through need_upload and calls
 * put_blob for each hash. Both share base_call for the request and finish for the answer.
 */
#include "sync/wire/upload.hpp"

#include "base/json.hpp"
#include "sync/strict_json.hpp"
#include "sync/wire/call.hpp"

inline namespace quorvel {
namespace sync::wire::upload {
namespace {

// Sets what both uploads share; the caller adds the body, has_body and the content type. `device`
// is kept by pointer and must outlive the call.
detail::Call base_call(std::string_view method, std::string path, const keys::DeviceKeys& device) {
  detail::Call c;
  c.method = method;
  c.path = std::move(path);
  c.signer = &device;
  c.content_type_first = true;
  c.options.head_timeout = tuning().upload;
  c.options.max_redirects = 10;
  return c;
}

// Takes the send result by value, so the response stays owned here while its body is read. The
// parser sees only the body of a 2xx answer.
template <class T, class Parse>
WireResult<T> finish(WireResult<detail::ResponsePtr> sent, Parse parse) {
  if (!sent.ok()) return sent.error();
  http::Response& r = *sent.value();
  if (r.status() < 200 || r.status() > 299) return detail::extract_wire_error(r, tuning().upload);
  auto body = detail::read_body(r, tuning().upload);
  if (!body.ok()) return WireError::transport(body.error());
  return parse(*body);
}

}  // namespace

std::string post_ops_body(const std::vector<OpMetadata>& ops) {
  // Starting from an explicit array makes an empty batch come out as {"ops":[]}. A
  // default-constructed value would be written as null.
  base::ordered_json arr = base::ordered_json::array();
  for (const OpMetadata& m : ops) {
    base::ordered_json o;
    o["blob_hash"] = m.blob_hash;
    o["blob_size"] = m.blob_size;
    o["doc_id_ct"] = m.doc_id_ct;
    o["op_kind"] = m.op_kind;
    o["stream_id"] = m.stream_id;
    o["epoch"] = m.epoch;
    arr.push_back(std::move(o));
  }
  base::ordered_json body;
  body["ops"] = std::move(arr);
  // Written on one line, with invalid UTF-8 replaced by U+FFFD instead of throwing.
  return body.dump(-1, ' ', false, base::ordered_json::error_handler_t::replace);
}

// Reads all or nothing: one bad hash or one bad ack refuses the whole answer as Malformed. Entries
// keep the relay's order and any repeats, and they are not matched against the ops that were sent.
WireResult<PostOpsResponse> parse_post_ops_response(std::string_view text) {
  auto parsed = [&]() -> base::Result<PostOpsResponse> {
    QV_ASSIGN(base::json doc, strict_json::read_document(text));
    detail::Fields f(doc);
    PostOpsResponse out;
    // This and `acks` below are pointers to arrays held elsewhere, with `doc` as their source, so
    // `doc` must stay in scope until the loop ends.
    QV_ASSIGN(const base::json* need, f.array("need_upload", false));
    QV_ASSIGN(out.need_upload, strict_json::as_string_list(*need, "need_upload"));
    QV_ASSIGN(const base::json* acks, f.array("ack", false));
    for (const base::json& a : *acks) {
      // The element's type is checked before Fields wraps it, so an ack that is not an object is
      // refused here under the name "ack".
      QV_TRY(detail::want_object(a, "ack"));
      detail::Fields af(a);
      OpAck ack;
      QV_ASSIGN(ack.blob_hash, af.str("blob_hash"));
      QV_ASSIGN(ack.user_seq, af.i64("user_seq"));
      out.ack.push_back(std::move(ack));
    }
    return out;
  }();
  if (!parsed.ok()) return WireError::malformed(parsed.error());
  return std::move(parsed).value();
}

// Only user_seq is read from the answer; the lambda lets a syntax error and a field error leave by
// the same Malformed return.
WireResult<int64_t> parse_put_blob_response(std::string_view text) {
  auto parsed = [&]() -> base::Result<int64_t> {
    QV_ASSIGN(base::json doc, strict_json::read_document(text));
    return detail::Fields(doc).i64("user_seq");
  }();
  if (!parsed.ok()) return WireError::malformed(parsed.error());
  return *parsed;
}

WireResult<PostOpsResponse> post_ops(std::string_view relay_url, const keys::DeviceKeys& device,
                                     std::string_view user_id, const std::vector<OpMetadata>& ops) {
  // The text stays alive in this frame while the request that refers to it is sent and its answer
  // read.
  const std::string body = post_ops_body(ops);
  detail::Call c = base_call("POST", "/v1/users/" + percent_encode(user_id) + "/ops", device);
  c.body = detail::bytes_of(body);
  c.has_body = true;
  c.content_type = "application/json";
  return finish<PostOpsResponse>(detail::send_call(relay_url, c), parse_post_ops_response);
}

WireResult<int64_t> put_blob(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id,
                             std::string_view blob_hash, Bytes sealed) {
  detail::Call c = base_call(
      "PUT", "/v1/users/" + percent_encode(user_id) + "/blobs/" + percent_encode(blob_hash), device);
  c.body = sealed;
  c.has_body = true;
  c.content_type = "application/octet-stream";
  return finish<int64_t>(detail::send_call(relay_url, c), parse_put_blob_response);
}

}  // namespace sync::wire::upload
}  // namespace quorvel

#include "sync/wire/pull.hpp"

#include <cstring>

#include "base/json.hpp"
#include "sync/strict_json.hpp"
#include "sync/wire/call.hpp"

inline namespace quorvel {
namespace sync::wire::pull {
namespace {

detail::Call get_call(std::string path, const keys::DeviceKeys& device) {
  detail::Call c;
  c.method = "GET";
  c.path = std::move(path);
  c.signer = &device;
  c.options.head_timeout = tuning().pull;
  c.options.max_redirects = 5;
  return c;
}

base::Result<RemoteOp> read_op(const base::json& v) {
  QV_TRY(detail::want_object(v, "ops"));
  detail::Fields f(v);
  RemoteOp op;
  QV_ASSIGN(op.user_seq, f.i64("user_seq"));
  QV_ASSIGN(op.blob_hash, f.str("blob_hash"));
  QV_ASSIGN(op.blob_size, f.i64("blob_size"));
  QV_ASSIGN(op.doc_id_ct, f.str("doc_id_ct"));
  QV_ASSIGN(op.op_kind, f.str("op_kind"));
  QV_ASSIGN(op.stream_id, f.i32_or("stream_id", 0));
  QV_ASSIGN(op.device_id, f.uuid("device_id"));
  QV_ASSIGN(op.created_at, f.i64("created_at"));
  QV_ASSIGN(op.epoch, f.i64_or("epoch", 0));
  return op;
}

}  // namespace

std::string ops_query(int64_t since, std::optional<int64_t> limit, std::optional<int32_t> stream) {
  std::string q = "since=" + percent_encode(std::to_string(since));
  if (limit) q += "&limit=" + percent_encode(std::to_string(*limit));
  if (stream) q += "&stream=" + percent_encode(std::to_string(*stream));
  return q;
}

WireResult<GetOpsResponse> parse_get_ops_response(std::string_view text) {
  auto parsed = [&]() -> base::Result<GetOpsResponse> {
    QV_ASSIGN(base::json doc, strict_json::read_document(text));
    detail::Fields f(doc);
    GetOpsResponse out;
    QV_ASSIGN(const base::json* ops, f.array("ops", false));
    out.ops.reserve(ops->size());
    for (const base::json& o : *ops) {
      QV_ASSIGN(RemoteOp op, read_op(o));
      out.ops.push_back(std::move(op));
    }
    QV_ASSIGN(out.has_more, f.bool_or("has_more", false));
    return out;
  }();
  if (!parsed.ok()) return WireError::malformed(parsed.error());
  return std::move(parsed).value();
}

WireResult<GetOpsResponse> get_ops(std::string_view relay_url, const keys::DeviceKeys& device,
                                   std::string_view user_id, int64_t since, std::optional<int64_t> limit,
                                   std::optional<int32_t> stream) {
  auto sent = detail::send_call(
      relay_url, get_call("/v1/users/" + percent_encode(user_id) + "/ops?" + ops_query(since, limit, stream), device));
  if (!sent.ok()) return sent.error();
  http::Response& r = *sent.value();
  if (r.status() < 200 || r.status() > 299) return detail::extract_wire_error(r, tuning().pull);
  auto body = detail::read_body(r, tuning().pull);
  if (!body.ok()) return WireError::transport(body.error());
  return parse_get_ops_response(*body);
}

WireResult<Bytes> get_blob(std::string_view relay_url, const keys::DeviceKeys& device, std::string_view user_id,
                           std::string_view blob_hash) {
  auto sent = detail::send_call(
      relay_url,
      get_call("/v1/users/" + percent_encode(user_id) + "/blobs/" + percent_encode(blob_hash), device));
  if (!sent.ok()) return sent.error();
  http::Response& r = *sent.value();
  if (r.status() < 200 || r.status() > 299) return detail::extract_wire_error(r, tuning().pull);
  auto body = detail::read_body(r, tuning().pull, kMaxBlob);
  if (!body.ok()) return WireError::transport(body.error());
  return Bytes(body->begin(), body->end());
}

}  // namespace sync::wire::pull
}  // namespace quorvel

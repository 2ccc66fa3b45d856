/*
 * Sends signed GET requests and turns the answers into a page of op records or the raw bytes of
 * one blob. Both calls follow the same order: send, check for a 2xx status, read the body. A
 * non-2xx answer goes to the shared error reader, and a body that cannot be read is a Transport
 * error.
 */
#include "sync/wire/pull.hpp"

#include <cstring>

#include "sync/wire/call.hpp"
#include "sync/wire/ops_page.hpp"

inline namespace quorvel {
namespace sync::wire::pull {
namespace {

// The signer is kept as a pointer, so `device` must outlive the call. The timeout set here is for
// the response head; reading the body is given the pull limit again.
detail::Call get_call(std::string path, const keys::DeviceKeys& device) {
  detail::Call c;
  c.method = "GET";
  c.path = std::move(path);
  c.signer = &device;
  c.options.head_timeout = tuning().pull;
  c.options.max_redirects = 5;
  return c;
}

}  // namespace

// Optional values are sent whenever present, so a limit of 0 still appears. ops_query(40, 100,
// nullopt) gives "since=40&limit=100". Encoding leaves digits and a minus sign as they are.
std::string ops_query(int64_t since, std::optional<int64_t> limit, std::optional<int32_t> stream) {
  std::string q = "since=" + percent_encode(std::to_string(since));
  if (limit) q += "&limit=" + percent_encode(std::to_string(*limit));
  if (stream) q += "&stream=" + percent_encode(std::to_string(*stream));
  return q;
}

WireResult<GetOpsResponse> parse_get_ops_response(std::string_view text) {
  // A page of hundreds of records is read in one pass; any text that pass
  // does not read whole is decided, and its refusal worded, by the tree reader.
  if (auto page = ops_page::read_streaming(text)) return std::move(*page);
  return ops_page::read_tree(text);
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
  // The blob is read as bytes, without any text conversion, up to kMaxBlob. The deadline is an
  // absolute time counted from here, after the head has arrived, so a slow head does not shorten
  // the time for the body.
  auto body = http::read_all_bytes(r, kMaxBlob, http::Clock::now() + tuning().pull);
  if (!body.ok()) return WireError::transport(body.error());
  return std::move(body).value();
}

}  // namespace sync::wire::pull
}  // namespace quorvel

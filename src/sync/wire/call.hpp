// What every relay call family shares: sending one request (signed or not,
// headers in the family's order), the shared mapping of a failed answer,
// reading a successful body within its cap and time-out, and typed reading
// of reply records. Internal to sync/wire.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "sync/keys.hpp"
#include "sync/strict_json.hpp"
#include "sync/wire/http.hpp"
#include "sync/wire/wire.hpp"

inline namespace quorvel {
namespace sync::wire::detail {

struct Call {
  std::string_view method;
  std::string path;  // begins with "/v1/", query included; signed as is
  std::span<const uint8_t> body;
  bool has_body = false;
  const keys::DeviceKeys* signer = nullptr;  // null: unsigned
  std::string_view content_type;             // empty: none
  bool content_type_first = true;            // before or after the four signed headers
  http::Options options;
};

using ResponsePtr = std::unique_ptr<http::Response>;

std::span<const uint8_t> bytes_of(std::string_view s);

// Signs (when a signer is given), joins the normalised base URL and the
// path, and sends. A send failure is Transport with the client's text.
WireResult<ResponsePtr> send_call(std::string_view relay_url, const Call& call);

// The shared mapping of an answer outside 200..299: 429/503 Throttled,
// else the body (read within the cap and `timeout`, empty when unreadable)
// as Relay or RelayUnparseable.
WireError extract_wire_error(http::Response& response, Millis timeout);

// The whole body as bytes within `cap` and `timeout` counted from now.
base::Result<std::string> read_body(http::Response& response, Millis timeout, uint64_t cap = kMaxJsonReply);

// Typed reading of one member of a reply object. Absent members give the
// default (or, for required ones, "missing field `x`").
class Fields {
 public:
  explicit Fields(const base::json& obj) : obj_(obj) {}
  base::Result<std::string> str(std::string_view key) const;
  base::Result<std::optional<std::string>> opt_str(std::string_view key) const;  // null or absent: none
  base::Result<std::string> str_or(std::string_view key, std::string fallback) const;  // null refused
  base::Result<int64_t> i64(std::string_view key) const;
  base::Result<int64_t> i64_or(std::string_view key, int64_t fallback) const;
  base::Result<int32_t> i32_or(std::string_view key, int32_t fallback) const;
  base::Result<std::optional<int64_t>> opt_i64(std::string_view key) const;
  base::Result<bool> boolean(std::string_view key) const;
  base::Result<bool> bool_or(std::string_view key, bool fallback) const;
  // Array members; absent gives an empty list unless required; null refused.
  base::Result<const base::json*> array(std::string_view key, bool required) const;
  // A hyphenated UUID text.
  base::Result<std::string> uuid(std::string_view key) const;
  base::Result<std::optional<std::string>> opt_uuid(std::string_view key) const;

 private:
  const base::json* find(std::string_view key) const;
  const base::json& obj_;
};

// One reply object read strictly and handed to `fill` member by member;
// the error is the reader's or the first member's text.
template <class T, class Fill>
base::Result<T> read_record(std::string_view text, Fill fill) {
  QV_ASSIGN(base::json doc, strict_json::read_document(text));
  Fields f(doc);
  T out{};
  QV_TRY(fill(f, out));
  return out;
}

// A call of one family: its method, path, signer (null: unsigned), head
// time-out and where its content type goes.
Call call_of(std::string_view method, std::string path, const keys::DeviceKeys* signer, Millis timeout,
             bool content_type_first = true);

// "invalid type for `x`: expected an object" unless `v` is an object.
base::Status want_object(const base::json& v, std::string_view what);

}  // namespace sync::wire::detail
}  // namespace quorvel

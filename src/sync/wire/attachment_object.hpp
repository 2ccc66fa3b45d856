// Attachment objects on the relay: storing, fetching and deleting one
// sealed object under its BLAKE3 key. Every body, error bodies included, is
// read within a byte cap and a time budget, so a hostile relay cannot make
// the device read without end. Signed, blocking, on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "sync/keys.hpp"
#include "sync/secret.hpp"
#include "sync/wire/http.hpp"
#include "sync/wire/wire.hpp"

inline namespace quorvel {
namespace sync::wire::attachment_object {

inline constexpr uint64_t kObjectCap = kMaxObject;
inline constexpr uint64_t kControlCap = 65536;

// The request settings of `method`'s calls.
http::Options build_client(std::string_view method);

// The body within `cap` bytes and `budget_s` seconds on the monotonic
// clock (tested after each non-empty read); each single read waits at most
// `read_timeout`.
WireResult<Bytes> read_bounded(http::Response& response, uint64_t cap, uint64_t budget_s, std::string_view label,
                               Millis read_timeout);

// A failed answer, its body read within the control cap and budget.
WireError bounded_wire_error(http::Response& response, Millis read_timeout);

WireResult<Bytes> get_attachment(std::string_view relay_url, const keys::DeviceKeys& device,
                                 std::string_view user_id, std::string_view object_key);
WireResult<int64_t> put_attachment(std::string_view relay_url, const keys::DeviceKeys& device,
                                   std::string_view user_id, std::string_view object_key, Bytes sealed);
WireResult<std::pair<bool, int64_t>> delete_attachment(std::string_view relay_url, const keys::DeviceKeys& device,
                                                       std::string_view user_id, std::string_view object_key);

}  // namespace sync::wire::attachment_object
}  // namespace quorvel

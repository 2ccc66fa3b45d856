// The payload of `attachment_blob` operations: a reference to an encrypted
// copy on the relay, its revocation, or (read only, from earlier versions)
// the file's bytes inline in base64 pieces. Record, JSON writer and readers,
// builders and reassembly of the inline form. No state, no I/O, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "sync/secret.hpp"

inline namespace quorvel {
namespace sync::wire::attachment_blob {

// Largest declared size of an inline payload (104 MiB).
inline constexpr int64_t kMaxInlineSize = 109051904;

enum class Form { Reference, Revocation, Inline };

struct AttachmentBlobPayload {
  std::string op;  // "attachment_blob"
  std::string blob_hash;
  std::optional<std::string> mime_type;
  int64_t size_bytes = 0;
  std::vector<std::string> chunks_b64;
  std::optional<std::string> object_key;
  std::optional<int64_t> object_epoch;
  std::optional<bool> revoked;
  std::optional<std::string> filename;
  int64_t hlc_ts = 0;

  bool operator==(const AttachmentBlobPayload&) const = default;

  // revoked true with an object key, else non-empty chunks, else reference.
  Form form() const;

  // A generic (key-sorted) object: null for absent mime_type, object_key,
  // object_epoch; revoked and filename left out when absent.
  base::json to_value() const;

  // One JSON document and nothing after it but white space; a field given
  // twice fails with "duplicate field `{}`".
  static base::Result<AttachmentBlobPayload> from_slice(std::string_view bytes);
  static base::Result<AttachmentBlobPayload> from_value(const base::json& value);
};

AttachmentBlobPayload build_reference_payload(std::string blob_hash, std::optional<std::string> mime_type,
                                              int64_t size_bytes, std::string object_key, int64_t object_epoch,
                                              int64_t hlc_ts);

AttachmentBlobPayload build_revocation_payload(std::string blob_hash, std::optional<std::string> mime_type,
                                               int64_t size_bytes, std::string object_key, int64_t hlc_ts);

// The bytes of an inline payload; checking them against blob_hash is the caller's.
base::Result<Bytes> reassemble(const AttachmentBlobPayload& payload);

}  // namespace sync::wire::attachment_blob
}  // namespace quorvel

// The recorders of attachment_blob operations: a reference to a relay
// object and its revocation. Both run inside the caller's transaction on a
// connection it locked, and answer their failure so the caller can roll
// back. They live with the attachments because the payload type is the
// relay's, which the op log itself sits below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "op_log/op_log.hpp"
#include "sync/wire/attachment_blob.hpp"

namespace op_log {

// Kind attachment_blob, stream 1, doc id the blob hash, state local_only.
base::Status apply_attachment_payload(OpLogEngine& engine, sql::Connection& conn, const std::string& blob_hash,
                                      sync::wire::attachment_blob::AttachmentBlobPayload payload);

// The reference form, with the row's file name when it has one.
base::Status emit_attachment_blob(OpLogEngine& engine, sql::Connection& conn, const std::string& blob_hash,
                                  const std::optional<std::string>& mime_type, int64_t size_bytes,
                                  const std::string& object_key, int64_t object_epoch);

base::Status emit_attachment_revocation(OpLogEngine& engine, sql::Connection& conn, const std::string& blob_hash,
                                        const std::optional<std::string>& mime_type, int64_t size_bytes,
                                        const std::string& object_key);

}  // namespace op_log

/*
 * Turns attachment payloads into attachment_blob operations and applies them to the op log on the
 * caller's connection. The reference and revocation forms differ only in the payload they build;
 * both pass through apply_attachment_payload, which reports every failure it meets as a Status. No
 * transaction is opened or ended here.
 */
#include "attachments/op_builders.hpp"

#include <exception>
#include <variant>

namespace op_log {

namespace ab = sync::wire::attachment_blob;

base::Status apply_attachment_payload(OpLogEngine& engine, sql::Connection& conn, const std::string& blob_hash,
                                      ab::AttachmentBlobPayload payload) {
  base::json value;
  // An exception leaving here would skip the ROLLBACK in attachment_set_sync_inner, so a
  // serialization failure becomes an ordinary error.
  try {
    value = payload.to_value();
  } catch (const std::exception& e) {
    return base::Err{std::string("attachment_blob payload serialize failed: ") + e.what()};
  }
  auto kind = OpKind::parse("attachment_blob");
  if (auto* bad = std::get_if<OpKindError>(&kind)) return base::Err{"attachment_blob OpKind invalid: " + bad->message()};
  Op op{std::get<OpKind>(std::move(kind)), blob_hash, std::move(value), 1};
  auto applied = engine.apply(conn, std::move(op));
  if (!applied.ok()) return base::Err{"attachment_blob op_log apply failed: " + applied.error()};
  return {};
}

base::Status emit_attachment_blob(OpLogEngine& engine, sql::Connection& conn, const std::string& blob_hash,
                                  const std::optional<std::string>& mime_type, int64_t size_bytes,
                                  const std::string& object_key, int64_t object_epoch) {
  auto payload = ab::build_reference_payload(blob_hash, mime_type, size_bytes, object_key, object_epoch, 0);
  auto name = conn.query_row(
      "SELECT filename FROM attachments WHERE blob_hash = ?1", [](const sql::Row& r) { return r.opt_text(0); },
      blob_hash);
  // The name is optional: a failed lookup, a null or an empty name leaves the payload as built,
  // and the operation is still recorded.
  if (name.ok() && *name && !(*name)->empty()) payload.filename = **name;
  return apply_attachment_payload(engine, conn, blob_hash, std::move(payload));
}

// The object key comes from the caller, which clears it in the row within the same transaction.
base::Status emit_attachment_revocation(OpLogEngine& engine, sql::Connection& conn, const std::string& blob_hash,
                                        const std::optional<std::string>& mime_type, int64_t size_bytes,
                                        const std::string& object_key) {
  return apply_attachment_payload(engine, conn, blob_hash,
                                  ab::build_revocation_payload(blob_hash, mime_type, size_bytes, object_key, 0));
}

}  // namespace op_log

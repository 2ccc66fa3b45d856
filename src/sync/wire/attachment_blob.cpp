/*
 * Converts attachment payloads between the record and JSON, builds the reference and revocation
 * forms, and joins inline pieces back into bytes. Both readers reduce their input to Entry items
 * and share from_entries, so types, nulls and required fields are treated alike whether the input
 * was text or a parsed value. The builders set just those fields from which form() later tells the
 * payload's kind.
 */
#include "sync/wire/attachment_blob.hpp"

#include <array>

#include "sync/codec.hpp"
#include "sync/strict_json.hpp"

inline namespace quorvel {
namespace sync::wire::attachment_blob {
namespace {

// The values index kFields and the `seen` array, and read_object reports fields by the same index.
// The order here and in kFields must therefore change together, and kFieldCount must stay last
// because it sizes both arrays.
enum Field : std::size_t {
  kOp,
  kBlobHash,
  kMimeType,
  kSizeBytes,
  kChunks,
  kObjectKey,
  kObjectEpoch,
  kRevoked,
  kFilename,
  kHlcTs,
  kFieldCount
};

constexpr std::array<std::string_view, kFieldCount> kFields = {
    "op", "blob_hash", "mime_type", "size_bytes", "chunks_b64", "object_key", "object_epoch", "revoked",
    "filename", "hlc_ts"};
// chunks_b64 must be present even when it lists no pieces, as in a reference.
constexpr std::array<Field, 5> kRequired = {kOp, kBlobHash, kSizeBytes, kChunks, kHlcTs};

// Borrows the value, so the member list or document it points into must outlive the entry.
struct Entry {
  std::size_t field;
  const base::json* value;
};

// A null in an optional field counts as absent, which lets the nulls written by to_value be read
// back. A required field passes its null on to the typed reader.
base::Result<AttachmentBlobPayload> from_entries(const std::vector<Entry>& entries) {
  AttachmentBlobPayload p;
  std::array<bool, kFieldCount> seen{};
  for (const Entry& e : entries) {
    const base::json& v = *e.value;
    const std::string_view name = kFields[e.field];
    seen[e.field] = true;
    switch (static_cast<Field>(e.field)) {
      case kOp: { QV_ASSIGN(p.op, strict_json::as_string(v, name)); break; }
      case kBlobHash: { QV_ASSIGN(p.blob_hash, strict_json::as_string(v, name)); break; }
      case kSizeBytes: { QV_ASSIGN(p.size_bytes, strict_json::as_i64(v, name)); break; }
      case kChunks: { QV_ASSIGN(p.chunks_b64, strict_json::as_string_list(v, name)); break; }
      case kHlcTs: { QV_ASSIGN(p.hlc_ts, strict_json::as_i64(v, name)); break; }
      case kMimeType:
        if (!v.is_null()) { QV_ASSIGN(p.mime_type, strict_json::as_string(v, name)); }
        break;
      case kObjectKey:
        if (!v.is_null()) { QV_ASSIGN(p.object_key, strict_json::as_string(v, name)); }
        break;
      case kObjectEpoch:
        if (!v.is_null()) { QV_ASSIGN(p.object_epoch, strict_json::as_i64(v, name)); }
        break;
      case kRevoked:
        if (!v.is_null()) { QV_ASSIGN(p.revoked, strict_json::as_bool(v, name)); }
        break;
      case kFilename:
        if (!v.is_null()) { QV_ASSIGN(p.filename, strict_json::as_string(v, name)); }
        break;
      case kFieldCount:
        break;
    }
  }
  // Runs after all values are converted, so a value of the wrong type is reported before a missing
  // field. Of several missing fields, the first in kRequired order is named.
  for (Field f : kRequired) {
    if (!seen[f]) return base::err(strict_json::missing_field(kFields[f]));
  }
  return p;
}

base::json or_null(const std::optional<std::string>& v) { return v ? base::json(*v) : base::json(nullptr); }

}  // namespace

Form AttachmentBlobPayload::form() const {
  // Comparing the optional with true makes both an unset and a false `revoked` fail. Revocation is
  // tested first, so it wins even if pieces are present; revoked without a key falls through to
  // the other two forms.
  if (revoked == true && object_key) return Form::Revocation;
  if (!chunks_b64.empty()) return Form::Inline;
  return Form::Reference;
}

base::json AttachmentBlobPayload::to_value() const {
  base::json v = base::json::object();
  v["op"] = op;
  v["blob_hash"] = blob_hash;
  v["mime_type"] = or_null(mime_type);
  v["size_bytes"] = size_bytes;
  // An empty list is written as [], not left out, because the readers require this key.
  v["chunks_b64"] = chunks_b64;
  v["object_key"] = or_null(object_key);
  v["object_epoch"] = object_epoch ? base::json(*object_epoch) : base::json(nullptr);
  if (revoked) v["revoked"] = *revoked;
  if (filename) v["filename"] = *filename;
  v["hlc_ts"] = hlc_ts;
  return v;
}

base::Result<AttachmentBlobPayload> AttachmentBlobPayload::from_slice(std::string_view bytes) {
  QV_ASSIGN(std::vector<strict_json::Member> members, strict_json::read_object(bytes, kFields));
  std::vector<Entry> entries;
  entries.reserve(members.size());
  // The entries point into `members`, which must not change until from_entries has copied the
  // values out.
  for (const auto& m : members) entries.push_back({m.field, &m.value});
  return from_entries(entries);
}

base::Result<AttachmentBlobPayload> AttachmentBlobPayload::from_value(const base::json& value) {
  if (!value.is_object()) return base::err("invalid type: expected a JSON object");
  std::vector<Entry> entries;
  // Keys that match no known name are dropped. A parsed object holds each key once, so repeats can
  // only be caught earlier, while the text is read.
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (std::size_t f = 0; f < kFields.size(); ++f) {
      if (kFields[f] == it.key()) entries.push_back({f, &it.value()});
    }
  }
  return from_entries(entries);
}

// Leaves chunks_b64 empty and `revoked` unset, so form() yields Reference.
AttachmentBlobPayload build_reference_payload(std::string blob_hash, std::optional<std::string> mime_type,
                                              int64_t size_bytes, std::string object_key, int64_t object_epoch,
                                              int64_t hlc_ts) {
  AttachmentBlobPayload p;
  p.op = "attachment_blob";
  p.blob_hash = std::move(blob_hash);
  p.mime_type = std::move(mime_type);
  p.size_bytes = size_bytes;
  p.object_key = std::move(object_key);
  p.object_epoch = object_epoch;
  p.hlc_ts = hlc_ts;
  return p;
}

// Setting `revoked` together with the key makes form() yield Revocation. The epoch stays unset and
// is written as null.
AttachmentBlobPayload build_revocation_payload(std::string blob_hash, std::optional<std::string> mime_type,
                                               int64_t size_bytes, std::string object_key, int64_t hlc_ts) {
  AttachmentBlobPayload p;
  p.op = "attachment_blob";
  p.blob_hash = std::move(blob_hash);
  p.mime_type = std::move(mime_type);
  p.size_bytes = size_bytes;
  p.object_key = std::move(object_key);
  p.revoked = true;
  p.hlc_ts = hlc_ts;
  return p;
}

base::Result<Bytes> reassemble(const AttachmentBlobPayload& payload) {
  const int64_t declared = payload.size_bytes;
  // Checked before the cast and the reserve below, so a negative size never turns into a huge
  // unsigned one and no more than the cap is reserved.
  if (declared < 0 || declared > kMaxInlineSize) {
    return base::err("attachment size_bytes " + std::to_string(declared) + " out of range (0..=" +
                     std::to_string(kMaxInlineSize) + ")");
  }
  const auto limit = static_cast<std::size_t>(declared);
  Bytes out;
  out.reserve(limit);
  for (const std::string& chunk : payload.chunks_b64) {
    auto piece = codec::base64_decode(chunk);
    if (!piece.ok()) return base::err("chunk b64: " + piece.error());
    // Tested before the append, so `out` never outgrows its reservation: with 10 declared and 8
    // held, a 3-byte piece fails.
    if (out.size() + piece->size() > limit) return base::err("attachment chunks exceed declared size_bytes");
    out.insert(out.end(), piece->begin(), piece->end());
  }
  // Catches pieces that add up to too little, such as 4 + 4 for a declared 10. A payload without
  // pieces passes only when it declares 0.
  if (out.size() != limit) {
    return base::err("attachment reassembled " + std::to_string(out.size()) + " bytes, declared " +
                     std::to_string(limit));
  }
  return out;
}

}  // namespace sync::wire::attachment_blob
}  // namespace quorvel

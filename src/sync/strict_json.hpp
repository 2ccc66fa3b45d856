// Strict reading of the JSON records of sync (authored envelopes, key
// bundles, attachment payloads, relay replies): one value and nothing but
// JSON white space after it, a key given twice is an error, unknown members
// are skipped whatever they hold, nesting is depth-limited. Error texts name
// the field or the byte position, never a value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

inline namespace quorvel {
namespace sync::strict_json {

struct Member {
  std::size_t field;  // index into the field list given to read_object
  base::json value;   // nested objects, and containers inside arrays, read as empty objects
};

// The members of the object in `text` whose keys are in `fields`, in the
// order they appear. Fails with "duplicate field `{}`" for a repeated field.
base::Result<std::vector<Member>> read_object(std::string_view text, std::span<const std::string_view> fields);

// read_object for a record with one large string member (the authored
// envelope's payload). When the top-level member `field` is a string of
// printable ASCII without escapes, the rest of the text is read as above
// without it: its member holds an empty string and `field_text` is set to
// its text inside `text`, not copied. Otherwise `field_text` stays empty and
// this is read_object. Either way the same texts are refused, with the same
// error texts.
base::Result<std::vector<Member>> read_object(std::string_view text, std::span<const std::string_view> fields,
                                              std::size_t field, std::optional<std::string_view>& field_text);

// The whole document as a value, for nested records (arrays of objects).
// A key repeated in any object fails with "duplicate field `{}`"; the top
// level must be an object.
base::Result<base::json> read_document(std::string_view text);

// Typed views of one value; `field` names it in the error text.
base::Result<std::string> as_string(const base::json& value, std::string_view field);
base::Result<int64_t> as_i64(const base::json& value, std::string_view field);
base::Result<int32_t> as_i32(const base::json& value, std::string_view field);
base::Result<uint8_t> as_u8(const base::json& value, std::string_view field);
base::Result<bool> as_bool(const base::json& value, std::string_view field);
base::Result<std::vector<std::string>> as_string_list(const base::json& value, std::string_view field);

std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);

// Overwrites the text of every string inside `value` (for records that carry keys).
void wipe_strings(base::json& value);

}  // namespace sync::strict_json
}  // namespace quorvel

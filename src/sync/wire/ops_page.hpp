// The two readers of a get_ops answer. The streaming one reads the text in
// one pass straight into the records, without building a JSON tree; it
// answers only for a page it reads whole. Everything else (bad syntax, a
// repeated key, a wrong type, a missing member, a number it does not read)
// goes to the tree reader, which decides and words every refusal, so both
// paths accept the same texts and refuse them with the same words.
// Internal to sync/wire.
#pragma once

#include <optional>
#include <string_view>

#include "sync/wire/pull.hpp"

inline namespace quorvel {
namespace sync::wire::ops_page {

// The page when `text` is a well-formed answer whose every record reads;
// none otherwise (never an error of its own).
std::optional<pull::GetOpsResponse> read_streaming(std::string_view text);

// The answer read through the whole document tree: the page, or the
// Malformed refusal with its text.
WireResult<pull::GetOpsResponse> read_tree(std::string_view text);

}  // namespace sync::wire::ops_page
}  // namespace quorvel

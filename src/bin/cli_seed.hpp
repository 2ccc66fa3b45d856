// The seed command of quorvel-cli: fills a journal with demonstration
// trails, pages (documents and search rows) and pins from a seed file. The
// whole file is read and checked before the journal is opened; the wipe and
// the rows then go in as one transaction, so a failure leaves the journal as
// it was. It writes the tables directly and records no operations. The only
// command that may create a journal.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "bin/cli_open.hpp"

namespace qcli {

// Shows the progress of the pages on a terminal (qcli::Progress).
base::Status run_seed(const std::filesystem::path& db_path, const std::filesystem::path& seed_path, bool force,
                      Passphrase passphrase);

// "today", "-Nd" (N days before the local date today; "--2d" is two days
// ahead) or a "%Y-%m-%d" date kept as written. `today_days` is the local
// date today as days since 1970-01-01.
base::Result<std::string> resolve_date_token(std::string_view raw, int64_t today_days);

// The local date today (TZ honoured) as days since 1970-01-01.
int64_t local_today_days();

// Paragraphs split at blank lines ("\n\n"), trimmed, empty ones dropped.
base::json build_editor_doc(std::string_view text);

// Every "text" string of the document, depth first.
std::vector<std::string> extract_text_from_doc(const base::json& doc);

}  // namespace qcli

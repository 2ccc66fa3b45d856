// The page archive: one zip of Markdown, JSON or plain-text files, one per
// page, built from the page headers, the page's document and the older line
// model. Called by the
// desktop's export command and by the command-line companion, each on a
// connection it holds exclusively for the call; nothing here locks.
//
// The namespace is `export_` because `export` is a C++ keyword.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "export/target.hpp"
#include "store/sqlite.hpp"

namespace export_ {

// The archive's body format.
struct ExportFormat {
  enum Kind { Markdown, Json, Text };
  Kind kind = Markdown;

  // Lower-cases the whole text (full Unicode), then "md"/"markdown",
  // "json", "txt"/"text"; else "unknown export format: {lower-cased}".
  // Nothing is trimmed.
  static base::Result<ExportFormat> from_str(std::string_view text);

  // "md", "json" or "txt".
  const char* extension() const;
  bool operator==(const ExportFormat&) const = default;
};

struct ExportLine {
  int64_t position = 0;
  std::string text;
  std::string state;  // as stored
};

struct ExportPage {
  std::string id;
  std::string date;
  int64_t page_number = 0;
  std::optional<std::string> what_matters_now;
  std::optional<std::string> what_shifted;
  std::string created_at;
  std::vector<ExportLine> lines;  // by position ascending
  std::optional<std::string> content_json = std::nullopt;  // the page's document, as stored
};

// The page with its lines; "failed to load page {id}: {e}" when its row
// cannot be read or is missing, the bare database text when its lines fail.
base::Result<ExportPage> load_page_for_export(sql::Connection& conn, const std::string& page_id);

// The bodies of one page, as the archive holds them. Each carries the
// page's document: Markdown by the page's own writer, its text, or the
// document itself (the stored text as a string when it is not JSON). The
// focus line, the lines and the what-shifted note are escaped so that a
// Markdown reader reads back what was typed, each line a paragraph of its
// own. The JSON body fails with "json serialization error: {e}" on text that
// is not UTF-8.
std::string markdown_body(const ExportPage& page);
std::string text_body(const ExportPage& page);
base::Result<std::string> json_body(const ExportPage& page);

// Each loads the page and answers its body, or the load's error unchanged.
base::Result<std::string> export_page_markdown(sql::Connection& conn, const std::string& page_id);
base::Result<std::string> export_page_json(sql::Connection& conn, const std::string& page_id);
base::Result<std::string> export_page_text(sql::Connection& conn, const std::string& page_id);

// The entry name of a page: "{date}-p{page_number}.{ext}". A date that is
// not YYYY-MM-DD has every character outside [A-Za-z0-9-] replaced by "_",
// so no name carries a path separator.
std::string entry_name(std::string_view date, int64_t page_number, const ExportFormat& format);

// Told after each page goes into an archive: pages done, pages in all.
using ExportProgress = std::function<void(uint64_t done, uint64_t total)>;

// Writes the archive of every page with from <= date <= to (either bound
// optional, compared as text) to `target`, in date then page-number order;
// answers the number of pages written. A name repeated after sanitising gets
// "-2", "-3" before its extension. The archive is a StagedFile: 0600, never
// over the connection's own journal files, and on any failure nothing is left
// under the target's name (an existing file stays as it was).
base::Result<uint64_t> export_pages(sql::Connection& conn, const std::filesystem::path& target,
                                    const ExportFormat& format, const std::optional<std::string>& from,
                                    const std::optional<std::string>& to, const TargetRules& rules,
                                    const ExportProgress& progress = {});

// The same archive written from offset 0 of `fd` (open for writing and
// seekable, not owned; an anonymous memory file for standard output), with
// no staging file and no target checks.
base::Result<uint64_t> write_archive(sql::Connection& conn, int fd, const ExportFormat& format,
                                     const std::optional<std::string>& from, const std::optional<std::string>& to,
                                     const ExportProgress& progress = {});

}  // namespace export_

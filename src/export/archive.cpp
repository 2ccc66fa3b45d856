/*
 * Turns stored pages into Markdown, JSON or plain text and packs them into one zip. An archive run
 * first reads the ids, dates and page numbers in range, then loads the pages one after another
 * through a shared PageReader, renders each in the chosen format and adds it under a name not used
 * before in that archive. export_pages sends the zip to a staged file that is committed once the
 * zip is complete, while write_archive sends it to a descriptor of the caller's. The single-page
 * exports share the same loading and rendering. The first error ends the run and is returned.
 */
#include "export/archive.hpp"

#include <cstring>
#include <unordered_set>

#include "base/json.hpp"
#include "base/text.hpp"
#include "export/document_text.hpp"
#include "export/markdown_writer.hpp"
#include "export/zip_fd.hpp"

namespace export_ {
namespace {

// header() reads these columns by index, so a change in their order must be made there too.
constexpr const char* kPageSql =
    "SELECT id, date, page_number, what_matters_now, what_shifted, created_at, content_json FROM pages WHERE id = ?";
constexpr const char* kLinesSql = "SELECT position, text, state FROM lines WHERE page_id = ? ORDER BY position ASC";

// The two reads of one page, prepared once for a whole archive.
class PageReader {
 public:
  // Keeps a reference to the connection and, once used, statements prepared on it, so the reader
  // must not outlive the connection.
  explicit PageReader(sql::Connection& conn) : conn_(conn) {}

  base::Result<ExportPage> load(const std::string& id) {
    auto page = header(id);
    if (!page.ok()) return base::Err{"failed to load page " + id + ": " + page.error()};
    QV_TRY(read_lines(id, page->lines));
    return page;
  }

 private:
  base::Result<ExportPage> header(const std::string& id) {
    // Prepared for the first page and reused for later ones. The reset has to come before the next
    // bind: SQLite refuses to bind to a statement that has been stepped and not reset.
    if (!page_.raw()) {
      QV_ASSIGN(page_, conn_.prepare(kPageSql));
    } else {
      QV_TRY(page_.reset());
    }
    QV_TRY(page_.bind(1, id));
    QV_ASSIGN(bool has, page_.step());
    // An id without a row is an error, to which load() adds the id. In read_lines, by contrast, no
    // rows is a normal result and leaves the list empty.
    if (!has) return base::Err{sql::kNoRows};
    const sql::Row r = page_.row();
    ExportPage p;
    QV_ASSIGN(p.id, r.text(0));
    QV_ASSIGN(p.date, r.text(1));
    QV_ASSIGN(p.page_number, r.i64(2));
    QV_ASSIGN(p.what_matters_now, r.opt_text(3));
    QV_ASSIGN(p.what_shifted, r.opt_text(4));
    QV_ASSIGN(p.created_at, r.text(5));
    QV_ASSIGN(p.content_json, r.opt_text(6));
    return p;
  }

  base::Status read_lines(const std::string& id, std::vector<ExportLine>& out) {
    if (!lines_.raw()) {
      QV_ASSIGN(lines_, conn_.prepare(kLinesSql));
    } else {
      QV_TRY(lines_.reset());
    }
    QV_TRY(lines_.bind(1, id));
    while (true) {
      QV_ASSIGN(bool has, lines_.step());
      if (!has) break;
      const sql::Row r = lines_.row();
      ExportLine line;
      QV_ASSIGN(line.position, r.i64(0));
      QV_ASSIGN(line.text, r.text(1));
      QV_ASSIGN(line.state, r.text(2));
      out.push_back(std::move(line));
    }
    return {};
  }

  sql::Connection& conn_;
  sql::Statement page_;
  sql::Statement lines_;
};

// Checks the shape only: ten characters, dashes at indexes 4 and 7, digits elsewhere. "2024-13-99"
// passes, which is enough for entry_name, as such a text holds nothing it would replace.
bool is_iso_date(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (d[i] < '0' || d[i] > '9') return false;
  return true;
}

base::Result<std::string> body(const ExportPage& page, const ExportFormat& format) {
  switch (format.kind) {
    case ExportFormat::Markdown: return markdown_body(page);
    case ExportFormat::Text: return text_body(page);
    case ExportFormat::Json: return json_body(page);
  }
  // Reached only for a kind outside the enum. The fallback matches the "md" of extension(), so an
  // entry's name and content still agree.
  return markdown_body(page);
}

}  // namespace

base::Result<ExportFormat> ExportFormat::from_str(std::string_view text) {
  const std::string lower = base::text::to_lower(base::text::lossy_utf8(text));
  if (lower == "md" || lower == "markdown") return ExportFormat{Markdown};
  if (lower == "json") return ExportFormat{Json};
  if (lower == "txt" || lower == "text") return ExportFormat{Text};
  return base::Err{"unknown export format: " + lower};
}

const char* ExportFormat::extension() const {
  switch (kind) {
    case Markdown: return "md";
    case Json: return "json";
    case Text: return "txt";
  }
  return "md";
}

base::Result<ExportPage> load_page_for_export(sql::Connection& conn, const std::string& page_id) {
  PageReader reader(conn);
  return reader.load(page_id);
}

namespace {

// A page without a stored document still goes through prepare_doc, so the renderers take one kind
// of input and need no case for it.
base::ordered_json page_document(const ExportPage& page) {
  return page.content_json ? markdown::prepare_doc_text(*page.content_json) : markdown::prepare_doc(nullptr);
}

// Each line a paragraph of its own, so none runs into the next or reads as
// a heading or a list.
std::vector<std::string> line_paragraphs(const std::vector<ExportLine>& lines) {
  std::vector<std::string> out;
  for (const ExportLine& line : lines) {
    // The "struck" state is handed to the paragraph writer and "open" adds a trailing " --"; other
    // states leave no mark. The empty check comes before the marker, so an empty line does not
    // turn into a paragraph holding just the dashes.
    std::string p = markdown::line_paragraph(line.text, line.state == "struck");
    if (p.empty()) continue;
    if (line.state == "open") p += " --";
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::string markdown_body(const ExportPage& page) {
  std::string out;
  out.reserve(64 + page.lines.size() * 48);
  out += "# ";
  out += page.date;
  out += " (page ";
  out += std::to_string(page.page_number);
  out += ")\n\n";
  if (page.what_matters_now && !page.what_matters_now->empty()) {
    out += "**what matters now:** ";
    out += markdown::escape_text(*page.what_matters_now, false);
    out += "\n\n";
  }
  out += "---\n\n";
  std::string body = markdown::render_doc(page_document(page), markdown::Form::Page);
  // A lone newline counts as no document. Otherwise the separator test below would see a body and
  // put an extra blank line before the first paragraph.
  if (body == "\n") body.clear();
  out += body;
  const std::vector<std::string> lines = line_paragraphs(page.lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A blank line goes between paragraphs, and before the first one only when a document precedes
    // it. With no document and the lines "a" and "b" this writes "a\n\nb\n".
    if (i > 0 || !body.empty()) out += '\n';
    out += lines[i];
    out += '\n';
  }
  if (page.what_shifted && !page.what_shifted->empty()) {
    // The leading newline matters: in Markdown, dashes directly under a line of text make that
    // text a heading instead of drawing a rule.
    out += "\n---\n\n**what shifted:** ";
    out += markdown::escape_text(*page.what_shifted, false);
    out += '\n';
  }
  return out;
}

// Lines are written as stored, without escapes or marks for their state. The date, the page number
// and the two notes are not part of this format.
std::string text_body(const ExportPage& page) {
  std::string out = markdown::doc_text(page_document(page));
  for (const ExportLine& line : page.lines) {
    out += line.text;
    out += '\n';
  }
  return out;
}

base::Result<std::string> json_body(const ExportPage& page) {
  using base::ordered_json;
  ordered_json lines = ordered_json::array();
  for (const ExportLine& line : page.lines)
    lines.push_back(ordered_json{{"position", line.position}, {"text", line.text}, {"state", line.state}});
  // An absent value becomes null rather than a missing key, so the records of all pages have the
  // same keys.
  auto optional = [](const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(); };
  // Stays null when the page has no document. Stored text that cannot be read as a document is
  // kept as a string, so it is exported instead of failing the page.
  ordered_json document;
  if (page.content_json) {
    auto read = markdown::read_document(*page.content_json);
    document = read ? std::move(*read) : ordered_json(*page.content_json);
  }
  ordered_json record{{"id", page.id},
                      {"date", page.date},
                      {"page_number", page.page_number},
                      {"what_matters_now", optional(page.what_matters_now)},
                      {"what_shifted", optional(page.what_shifted)},
                      {"created_at", page.created_at},
                      {"lines", std::move(lines)},
                      {"content_json", std::move(document)}};
  // dump throws on text that is not UTF-8, as its default is to reject such bytes. The catch turns
  // that into an error result like the other failures here.
  try {
    return record.dump(2);
  } catch (const base::ordered_json::exception& e) {
    return base::Err{std::string("json serialization error: ") + e.what()};
  }
}

base::Result<std::string> export_page_markdown(sql::Connection& conn, const std::string& page_id) {
  QV_ASSIGN(ExportPage page, load_page_for_export(conn, page_id));
  return markdown_body(page);
}

base::Result<std::string> export_page_json(sql::Connection& conn, const std::string& page_id) {
  QV_ASSIGN(ExportPage page, load_page_for_export(conn, page_id));
  return json_body(page);
}

base::Result<std::string> export_page_text(sql::Connection& conn, const std::string& page_id) {
  QV_ASSIGN(ExportPage page, load_page_for_export(conn, page_id));
  return text_body(page);
}

std::string entry_name(std::string_view date, int64_t page_number, const ExportFormat& format) {
  std::string stem;
  if (is_iso_date(date)) {
    stem = date;
  } else {
    // One "_" per character: continuation bytes of a UTF-8 sequence add none.
    for (char c : date) {
      // "2024/1/5" with page 3 in Markdown becomes "2024_1_5-p3.md". A two-byte character such as
      // "é" gives one "_": its first byte adds it, and its second, of the form 10xxxxxx, adds
      // nothing.
      const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (kept) stem += c;
      else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) stem += '_';
    }
  }
  return stem + "-p" + std::to_string(page_number) + "." + format.extension();
}

namespace {

struct ArchiveRow {
  std::string id, date;
  int64_t page_number;
};

base::Result<std::vector<ArchiveRow>> archive_rows(sql::Connection& conn, const std::optional<std::string>& from,
                                                   const std::optional<std::string>& to) {
  // The constant condition lets either bound be appended with AND, whether or not the other is
  // there. The bounds are bound as values and never become part of the SQL text.
  std::string query = "SELECT id, date, page_number FROM pages WHERE 1=1";
  if (from) query += " AND date >= ?";
  if (to) query += " AND date <= ?";
  query += " ORDER BY date, page_number";
  std::vector<ArchiveRow> rows;
  QV_ASSIGN(sql::Statement st, conn.prepare(query));
  // Counts the placeholders actually present: with only `to` given, it is bound at 1, not 2. The
  // binds must keep the order in which the conditions were appended.
  int i = 0;
  if (from) QV_TRY(st.bind(++i, *from));
  if (to) QV_TRY(st.bind(++i, *to));
  while (true) {
    QV_ASSIGN(bool has, st.step());
    if (!has) break;
    const sql::Row r = st.row();
    ArchiveRow row;
    QV_ASSIGN(row.id, r.text(0));
    QV_ASSIGN(row.date, r.text(1));
    QV_ASSIGN(row.page_number, r.i64(2));
    rows.push_back(std::move(row));
  }
  // The whole list is read before any page is loaded, which gives progress its total up front.
  return rows;
}

base::Status write_rows(sql::Connection& conn, int fd, const std::vector<ArchiveRow>& rows, const ExportFormat& format,
                        const ExportProgress& progress) {
  auto started = zip::FdArchive::start(fd);
  if (!started.ok()) return base::Err{"failed to create zip file: " + started.error()};
  zip::FdArchive& archive = **started;

  PageReader reader(conn);
  std::unordered_set<std::string> names;
  names.reserve(rows.size());
  uint64_t done = 0;
  for (const ArchiveRow& row : rows) {
    QV_ASSIGN(ExportPage page, reader.load(row.id));
    QV_ASSIGN(std::string data, body(page, format));
    std::string name = entry_name(row.date, row.page_number, format);
    // Different dates can end up with the same name: "a/b" and "a:b" both give "a_b-p1.md" for
    // page 1. The second has its extension cut off, leaving "a_b-p1", and becomes "a_b-p1-2.md"; a
    // third finds that taken too and gets "-3".
    if (names.count(name)) {
      const std::string stem = name.substr(0, name.size() - std::strlen(format.extension()) - 1);
      for (int n = 2; names.count(name); ++n) name = stem + "-" + std::to_string(n) + "." + format.extension();
    }
    if (auto st = archive.add(name, std::move(data)); !st.ok())
      return base::Err{"zip entry error for " + name + ": " + st.error()};
    // Moved only now, because the error text above still needs the name.
    names.insert(std::move(name));
    if (progress) progress(++done, rows.size());
  }
  // Also reached with no rows, so an empty range gives a finished archive without entries and
  // progress is not called.
  if (auto st = archive.finish(); !st.ok()) return base::Err{"zip finalize error: " + st.error()};
  return {};
}

}  // namespace

base::Result<uint64_t> export_pages(sql::Connection& conn, const std::filesystem::path& target,
                                    const ExportFormat& format, const std::optional<std::string>& from,
                                    const std::optional<std::string>& to, const TargetRules& rules,
                                    const ExportProgress& progress) {
  // The rows are read before the staged file is created, so a failing query returns without
  // touching the target's folder. The commit comes last, after the zip has been finished; an
  // earlier return skips it.
  QV_ASSIGN(std::vector<ArchiveRow> rows, archive_rows(conn, from, to));
  auto staged = StagedFile::create(target, conn.main_path(), rules);
  if (!staged.ok()) return base::Err{"failed to create zip file: " + staged.error()};
  QV_TRY(write_rows(conn, staged->fd(), rows, format, progress));
  if (auto st = staged->commit(); !st.ok()) return base::Err{"zip finalize error: " + st.error()};
  return static_cast<uint64_t>(rows.size());
}

base::Result<uint64_t> write_archive(sql::Connection& conn, int fd, const ExportFormat& format,
                                     const std::optional<std::string>& from, const std::optional<std::string>& to,
                                     const ExportProgress& progress) {
  QV_ASSIGN(std::vector<ArchiveRow> rows, archive_rows(conn, from, to));
  // Nothing here rewinds or truncates `fd` after a failure, so the caller must treat what it holds
  // then as incomplete.
  QV_TRY(write_rows(conn, fd, rows, format, progress));
  return static_cast<uint64_t>(rows.size());
}

}  // namespace export_

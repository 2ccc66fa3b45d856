// The page archive: format texts, the three bodies, ranges, entry names, and
// the archive as real zip readers see it.
#include <sys/stat.h>

#include <algorithm>

#include "base/dynlib.hpp"
#include "export/archive.hpp"
#include "export/export_fixture.hpp"

namespace {

using export_::ExportFormat;
using namespace export_testing;

// Asks unzip for bare entry names, one per line, in the order the archive's directory holds them,
// so comparing the result also checks the order of the entries. Its error output is dropped: a
// file unzip cannot read shows up as a wrong list, not as a message.
std::vector<std::string> names_in(const fs::path& zip) {
  RunResult r = run("unzip -Z1 " + sh(zip.string()) + " 2>/dev/null");
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// An empty `kind` marks a text that must be refused, and only those rows have an `error` to
// compare. Letter case is ignored but spaces are not trimmed, so "MD" is accepted while "MD " is
// refused.
TEST(ExportFormatTest, FormatTexts) {
  struct Case {
    const char* text;
    std::optional<ExportFormat::Kind> kind;
    const char* error;
  } cases[] = {
      {"md", ExportFormat::Markdown, nullptr},       {"MD", ExportFormat::Markdown, nullptr},
      {"MarkDown", ExportFormat::Markdown, nullptr}, {"json", ExportFormat::Json, nullptr},
      {"Json", ExportFormat::Json, nullptr},         {"txt", ExportFormat::Text, nullptr},
      {"TEXT", ExportFormat::Text, nullptr},         {" md", std::nullopt, "unknown export format:  md"},
      {"MD ", std::nullopt, "unknown export format: md "},
      {"PDF", std::nullopt, "unknown export format: pdf"},
      {"", std::nullopt, "unknown export format: "},
      // Full lower-casing: the full-width letters stay full-width.
      {"\xEF\xBC\xAD\xEF\xBC\xA4", std::nullopt, "unknown export format: \xEF\xBD\x8D\xEF\xBD\x84"},
  };
  for (const Case& c : cases) {
    auto f = ExportFormat::from_str(c.text);
    if (c.kind) {
      ASSERT_TRUE(f.ok()) << c.text << ": " << f.error();
      EXPECT_EQ(f->kind, *c.kind) << c.text;
    } else {
      ASSERT_FALSE(f.ok()) << c.text;
      // The error quotes the lower-cased text, not the typed one: "PDF" comes back as "pdf" and
      // "MD " as "md " with its space kept.
      EXPECT_EQ(f.error(), c.error);
    }
  }
}

// The state decides the Markdown form of a line: "open" gets a trailing " --", "struck" is wrapped
// in ~~, and "settled" or an unknown state such as "whatever" is written bare. The text body
// ignores the state altogether.
TEST(ExportBodiesTest, MarkdownAndTextBodies) {
  using export_::ExportLine;
  using export_::ExportPage;
  // The fifth line pins the handling of spaces. Markdown turns the first leading space into &#32;
  // so that it survives parsing, and drops the trailing ones; the text body keeps all four spaces.
  const std::vector<ExportLine> lines{{1, "plain", "settled"}, {2, "waiting", "open"}, {3, "gone", "struck"},
                                      {4, "odd", "whatever"}, {5, "  *raw*  ", "settled"}};
  // `wmn` and `shifted` are the texts above and below the lines. An empty string counts as absent,
  // so "empty texts" expects the same output as "bare", while a single space is a text and brings
  // out its label.
  struct Case {
    const char* name;
    std::optional<std::string> wmn, shifted;
    std::vector<ExportLine> lines;
    std::string md, txt;
  } cases[] = {
      // Each line a paragraph of its own, its text escaped.
      {"full", "ship it", "less rush", lines,
       "# 2024-03-01 (page 2)\n\n**what matters now:** ship it\n\n---\n\nplain\n\nwaiting --\n\n~~gone~~\n\nodd\n\n"
       "&#32; \\*raw\\*\n"
       "\n---\n\n**what shifted:** less rush\n",
       "plain\nwaiting\ngone\nodd\n  *raw*  \n"},
      {"bare", std::nullopt, std::nullopt, {}, "# 2024-03-01 (page 2)\n\n---\n\n", ""},
      {"empty texts", "", "", {}, "# 2024-03-01 (page 2)\n\n---\n\n", ""},
      {"spaces are written", " ", " ", {},
       "# 2024-03-01 (page 2)\n\n**what matters now:**  \n\n---\n\n\n---\n\n**what shifted:**  \n", ""},
  };
  for (const Case& c : cases) {
    ExportPage p{"p", "2024-03-01", 2, c.wmn, c.shifted, "t", c.lines};
    EXPECT_EQ(export_::markdown_body(p), c.md) << c.name;
    EXPECT_EQ(export_::text_body(p), c.txt) << c.name;
  }
}

// The whole output is compared as one string, which fixes the key order, the two-space indent,
// null for an absent text and the missing final newline. A reader that only parsed the JSON would
// notice none of these changing.
TEST(ExportBodiesTest, JsonBodyKeepsFieldOrderAndRefusesBrokenText) {
  export_::ExportPage p{"id-1", "2024-03-01", 1, std::nullopt, "s\"q", "2024-03-01T09:00:00+00:00",
                        {{1, "a\tb", "open"}}};
  EXPECT_EQ(*export_::json_body(p),
            "{\n"
            "  \"id\": \"id-1\",\n"
            "  \"date\": \"2024-03-01\",\n"
            "  \"page_number\": 1,\n"
            "  \"what_matters_now\": null,\n"
            "  \"what_shifted\": \"s\\\"q\",\n"
            "  \"created_at\": \"2024-03-01T09:00:00+00:00\",\n"
            "  \"lines\": [\n"
            "    {\n"
            "      \"position\": 1,\n"
            "      \"text\": \"a\\tb\",\n"
            "      \"state\": \"open\"\n"
            "    }\n"
            "  ],\n"
            "  \"content_json\": null\n"
            "}");
  // The same page is altered step by step from here on. An empty list must stay on one line as []
  // and not open a block.
  p.lines.clear();
  EXPECT_NE(export_::json_body(p)->find("\"lines\": [],\n"), std::string::npos);
  // The byte FF never occurs in valid UTF-8, so the body cannot be serialized, and the builder has
  // to answer an error instead of replacing the byte.
  p.what_shifted = "bad \xFF";
  auto broken = export_::json_body(p);
  ASSERT_FALSE(broken.ok());
  // rfind with start 0 can match only at the beginning, so this tests a prefix and leaves the rest
  // of the message free.
  EXPECT_EQ(broken.error().rfind("json serialization error: ", 0), 0u) << broken.error();
}

// Fixture for tests that export from a real journal. `seed` gives four pages, which is where the
// counts of 4 below come from, and `export_to` runs the export against the journal, usually into
// `zip()`.
class ArchiveTest : public JournalTest {
 protected:
  // Three dates, two pages on the middle one, lines on the first page only.
  void seed() {
    page("a", "2024-03-01", 1, "focus", "shift");
    line("a", 2, "second", "struck");
    line("a", 1, "first", "open");
    page("b2", "2024-03-02", 2);
    page("b1", "2024-03-02", 1);
    page("c", "2024-03-03", 1);
  }

  // Takes the journal's guard itself, so the tests here let their own guard go out of scope before
  // calling it. `format` must be a valid format text, because the parsed result is dereferenced
  // unchecked. A bound left out leaves that side of the range open.
  base::Result<uint64_t> export_to(const fs::path& target, const char* format,
                                   std::optional<std::string> from = std::nullopt,
                                   std::optional<std::string> to = std::nullopt) {
    auto guard = db->lock();
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns a result.
    EXPECT_TRUE(guard.ok());
    // The last argument lists the folders in which no archive may be written. Here it is the
    // journal's data folder, and NeverWritesOverTheJournalOrIntoTheDataFolder depends on it.
    return export_::export_pages(guard->conn(), target, *ExportFormat::from_str(format), from, to,
                                 {dir.path() / "data"});
  }

  // The usual target lies beside data/, not in it, since a target inside the data folder is
  // refused.
  fs::path zip() const { return dir.path() / "out.zip"; }
};

TEST_F(ArchiveTest, LoadAnswersLinesInOrderAndNamesTheFailures) {
  seed();
  execute("INSERT INTO pages (id, date, page_number, created_at, updated_at) VALUES ('blob', 'd', 9, 't', 't')");
  // X'00' is stored as a blob where a text is expected, so the page row itself loads and only
  // reading its line fails.
  execute("INSERT INTO lines (id, page_id, position, text, created_at) VALUES ('x', 'blob', 1, X'00', 't')");
  auto guard = db->lock();
  auto a = export_::load_page_for_export(guard->conn(), "a");
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_EQ(a->lines.size(), 2u);
  EXPECT_EQ(a->lines[0].text, "first");
  EXPECT_EQ(*a->what_matters_now, "focus");

  auto missing = export_::export_page_markdown(guard->conn(), "nope");
  // Only a failure on the page row gets the "failed to load page" prefix with the id. A failure on
  // one of its lines is passed on without it, as the last check shows.
  EXPECT_EQ(missing.error(), "failed to load page nope: Query returned no rows");
  auto bad_line = export_::export_page_text(guard->conn(), "blob");
  ASSERT_FALSE(bad_line.ok());
  EXPECT_EQ(bad_line.error().find("failed to load page"), std::string::npos) << bad_line.error();
}

// Both bounds are inclusive and compared as strings. "2025" sorts after "2024-03-03" because '5'
// is greater than '4', so it picks nothing, and "" sorts before every date, so it picks all. A
// `from` later than `to` gives an empty archive, not an error.
TEST_F(ArchiveTest, RangesPickDatesAsText) {
  seed();
  struct Case {
    std::optional<std::string> from, to;
    std::vector<std::string> names;
  } cases[] = {
      {std::nullopt, std::nullopt, {"2024-03-01-p1.md", "2024-03-02-p1.md", "2024-03-02-p2.md", "2024-03-03-p1.md"}},
      {"2024-03-02", "2024-03-02", {"2024-03-02-p1.md", "2024-03-02-p2.md"}},
      {"", std::nullopt, {"2024-03-01-p1.md", "2024-03-02-p1.md", "2024-03-02-p2.md", "2024-03-03-p1.md"}},
      {std::nullopt, "2024-03-01", {"2024-03-01-p1.md"}},
      {"2024-03-03", "2024-03-01", {}},
      {"2025", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    // Every case writes to the same file, so entries left over from the case before would show up
    // in the names.
    auto n = export_to(zip(), "md", c.from, c.to);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(*n, c.names.size());
    // The unzip listing is left out for an archive without entries; the Python check below covers
    // that case.
    if (!c.names.empty()) {
      EXPECT_EQ(names_in(zip()), c.names);
    }
    // An archive without entries is still one that readers open.
    RunResult r = run(std::string(kPython) + " -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                                       "print(len(z.namelist()), z.testzip())' " + sh(zip().string()));
    // testzip answers None when no entry has a bad checksum, so the empty archive must print "0
    // None".
    EXPECT_EQ(r.out, std::to_string(c.names.size()) + " None\n");
  }
}

TEST_F(ArchiveTest, EveryEntryIsDeflatedDatedAndPlainReadable) {
  seed();
  for (const char* format : {"md", "txt", "json"}) {
    auto n = export_to(zip(), format);
    ASSERT_TRUE(n.ok()) << n.error();
    // The needles below repeat zipinfo's labels with their exact column spacing. Each has to occur
    // four times, once per seeded page.
    const std::string info = run("zipinfo -v " + sh(zip().string())).out;
    auto count = [&](const std::string& needle) {
      size_t k = 0;
      for (size_t at = info.find(needle); at != std::string::npos; at = info.find(needle, at + 1)) ++k;
      return k;
    };
    EXPECT_EQ(count("compression method:                             deflated"), 4u) << format << info;
    // A fixed date, the earliest a zip entry can hold, keeps the time of the export out of the
    // archive.
    EXPECT_EQ(count("1980 Jan 1 00:00:00"), 4u) << format << info;
    EXPECT_EQ(count("Unix file attributes (100644 octal):            -rw-r--r--"), 4u) << format << info;
    EXPECT_EQ(count("compression sub-type (deflation):               normal"), 4u) << format;
    EXPECT_EQ(count("file security status:                           not encrypted"), 4u) << format;
    EXPECT_EQ(count("length of extra field:                          0 bytes"), 4u) << format;
    EXPECT_EQ(run("unzip -tq " + sh(zip().string())).status, 0) << format;
  }
}

TEST_F(ArchiveTest, PythonReadsTheBodiesThatTheBuildersMake) {
  seed();
  // Builds the expected body directly from the journal. The guard lives only inside the lambda, so
  // it is released before the next round exports again.
  auto guard_bodies = [&](const char* format, const std::string& id) {
    auto guard = db->lock();
    const std::string f = format;
    return f == "md" ? *export_::export_page_markdown(guard->conn(), id)
                     : f == "json" ? *export_::export_page_json(guard->conn(), id)
                                   : *export_::export_page_text(guard->conn(), id);
  };
  for (const char* format : {"md", "json", "txt"}) {
    ASSERT_TRUE(export_to(zip(), format).ok());
    const std::string entry = std::string("2024-03-01-p1.") + format;
    RunResult r = run(std::string(kPython) +
                " -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' " +
                sh(zip().string()) + " " + sh(entry));
    // Python writes the raw bytes of the entry, so this comparison would also catch changed line
    // ends or encoding.
    EXPECT_EQ(r.out, guard_bodies(format, "a")) << format;
  }
  ASSERT_TRUE(export_to(zip(), "json").ok());
  RunResult j = run(std::string(kPython) +
              " -c 'import sys, json, zipfile; d = json.loads(zipfile.ZipFile(sys.argv[1]).read(\"2024-03-01-p1.json\")); "
              "print(list(d), [l[\"state\"] for l in d[\"lines\"]])' " + sh(zip().string()));
  // A Python dict keeps the order of the keys as read, so this checks the field order in the
  // archived file. The states show the lines sorted by position, although they were stored the
  // other way round.
  EXPECT_EQ(j.out,
            "['id', 'date', 'page_number', 'what_matters_now', 'what_shifted', 'created_at', 'lines', 'content_json'] "
            "['open', 'struck']\n");
}

TEST_F(ArchiveTest, CommonMarkReadsTheMarkdownBody) {
  seed();
  std::string body;
  {
    auto guard = db->lock();
    body = *export_::export_page_markdown(guard->conn(), "a");
  }
  const fs::path md = dir.path() / "page.md";
  write_file(md, body);
  const std::string xml = run("cmark -t xml " + sh(md.string())).out;
  EXPECT_NE(xml.find("<heading level=\"1\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<text xml:space=\"preserve\">2024-03-01 (page 1)</text>"), std::string::npos) << xml;
  size_t breaks = 0;
  for (size_t at = xml.find("<thematic_break />"); at != std::string::npos; at = xml.find("<thematic_break />", at + 1))
    ++breaks;
  // One break ends the header and the other introduces "what shifted". Page "a" has both texts;
  // without the second there would be only one break.
  EXPECT_EQ(breaks, 2u) << xml;
  EXPECT_NE(xml.find("<paragraph>"), std::string::npos) << xml;
}

// A page written in the editor: a heading, marks, code with blank lines
// and backticks in it, a checked task, a day marker.
constexpr const char* kWrittenDoc =
    R"({"type":"doc","content":[)"
    R"({"type":"heading","attrs":{"level":2},"content":[{"type":"text","text":"Morning"}]},)"
    R"({"type":"paragraph","content":[{"type":"text","text":"wrote "},{"type":"text","text":"this","marks":[{"type":"bold"}]}]},)"
    R"({"type":"codeBlock","attrs":{"language":"py"},"content":[{"type":"text","text":"a = 1\n\n\nb = 2\n```"}]},)"
    R"({"type":"list","content":[{"type":"listItem","attrs":{"marker":"task","checked":true},"content":[{"type":"paragraph","content":[{"type":"text","text":"done"}]}]}]},)"
    R"({"type":"dayMarker","attrs":{"date":"2024-03-02","whatMatters":"ship"}}]})";

// Answers the raw bytes of one entry. Path and entry name travel as program arguments, so they
// need quoting for the shell only, not for Python.
std::string entry_of(const fs::path& zip, const std::string& entry) {
  return run(std::string(kPython) +
             " -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' " +
             sh(zip.string()) + " " + sh(entry))
      .out;
}

// Every format carries the page's document beside its header and lines.
TEST_F(ArchiveTest, EveryFormatCarriesThePagesDocument) {
  page("w", "2024-03-01", 1, "focus");
  execute("UPDATE pages SET content_json = ? WHERE id = 'w'", std::string(kWrittenDoc));
  line("w", 1, "a line", "settled");
  ASSERT_EQ(*export_to(zip(), "md"), 1u);
  // The document stands between the header and the lines. Its code contains three backticks, so
  // the fence around it has to be four long, or the block would end too early.
  EXPECT_EQ(entry_of(zip(), "2024-03-01-p1.md"),
            "# 2024-03-01 (page 1)\n\n**what matters now:** focus\n\n---\n\n"
            "## Morning\n\nwrote **this**\n\n<!-- quorvel block kind=code -->\n````py\na = 1\n\n\nb = 2\n```\n````\n\n"
            "- [x] done\n\n## 2024-03-02 — ship\n\na line\n");
  ASSERT_EQ(*export_to(zip(), "txt"), 1u);
  // The text body leaves out the page title, the focus and all marks, but keeps the blank lines
  // inside the code.
  EXPECT_EQ(entry_of(zip(), "2024-03-01-p1.txt"), "Morning\nwrote this\na = 1\n\n\nb = 2\n```\ndone\n2024-03-02 — ship\na line\n");
  ASSERT_EQ(*export_to(zip(), "json"), 1u);
  RunResult j = run(std::string(kPython) +
                    " -c 'import sys, json, zipfile; d = json.loads(zipfile.ZipFile(sys.argv[1]).read(\"2024-03-01-p1.json\")); "
                    "print(list(d)[-1], d[\"content_json\"] == json.loads(sys.argv[2]))' " +
                    sh(zip().string()) + " " + sh(kWrittenDoc));
  // The stored document is embedded as a JSON object and compared after parsing, so spacing does
  // not matter. It must also be the last key.
  EXPECT_EQ(j.out, "content_json True\n");

  // An empty document, or a stored text that is not one, writes no body;
  // JSON keeps a text that is not JSON as text.
  for (const char* stored : {R"({"type":"doc","content":[{"type":"paragraph","attrs":{"blockId":null}}]})", "{not json"}) {
    execute("UPDATE pages SET content_json = ? WHERE id = 'w'", std::string(stored));
    auto guard = db->lock();
    EXPECT_EQ(*export_::export_page_markdown(guard->conn(), "w"),
              "# 2024-03-01 (page 1)\n\n**what matters now:** focus\n\n---\n\na line\n");
    EXPECT_EQ(*export_::export_page_text(guard->conn(), "w"), "a line\n");
  }
  auto guard = db->lock();
  // Relies on the last round of the loop, which left "{not json" stored in the page.
  EXPECT_NE(export_::export_page_json(guard->conn(), "w")->find("\"content_json\": \"{not json\""), std::string::npos);
}

// CommonMark reads the archive's body back as what was typed: code as
// written, the focus line and each line as their own text, never a heading,
// a list or one paragraph run together.
TEST_F(ArchiveTest, CommonMarkReadsTheTypedTextBack) {
  // The typed texts all begin with or contain Markdown syntax. If one were written unescaped,
  // cmark would report a heading, a list or emphasis in place of plain text.
  page("t", "2024-03-01", 1, "# a line", "3. shifted");
  execute("UPDATE pages SET content_json = ? WHERE id = 't'", std::string(kWrittenDoc));
  line("t", 1, "# a line", "settled");
  line("t", 2, "3. third", "settled");
  line("t", 3, "next *one*", "open");
  line("t", 4, "- gone", "struck");
  std::string body;
  {
    auto guard = db->lock();
    body = *export_::export_page_markdown(guard->conn(), "t");
  }
  const fs::path md = dir.path() / "page.md";
  write_file(md, body);
  const std::string xml = run("cmark -t xml " + sh(md.string())).out;
  auto count = [&](const std::string& needle) {
    size_t k = 0;
    for (size_t at = xml.find(needle); at != std::string::npos; at = xml.find(needle, at + 1)) ++k;
    return k;
  };
  EXPECT_NE(xml.find("<code_block info=\"py\" xml:space=\"preserve\">a = 1\n\n\nb = 2\n```\n</code_block>"),
            std::string::npos)
      << xml;
  // The document's own heading and its day marker are level 2, so they do not count here. A second
  // level 1 heading could only come from one of the "# a line" texts.
  EXPECT_EQ(count("<heading level=\"1\">"), 1u) << xml;  // the page's own title only
  EXPECT_EQ(count("<list type=\"ordered\""), 0u) << xml;
  // The space before "3. shifted" is the one that follows the bold label. The tildes appear as
  // text because plain CommonMark has no strikethrough.
  for (const char* text : {"<text xml:space=\"preserve\"># a line</text>", "<text xml:space=\"preserve\">3. third</text>",
                           "<text xml:space=\"preserve\"> 3. shifted</text>",
                           "<text xml:space=\"preserve\">~~- gone~~</text>"})
    EXPECT_NE(xml.find(text), std::string::npos) << text << "\n" << xml;
  EXPECT_NE(xml.find("<text xml:space=\"preserve\"> # a line</text>"), std::string::npos) << xml;
  // "next *one* --" stays one paragraph of its own, its stars as typed.
  EXPECT_NE(xml.find("<paragraph>\n    <text xml:space=\"preserve\">next *one* --</text>\n  </paragraph>"),
            std::string::npos)
      << xml;
}

// Letters, digits, '-' and '_' stay, and each other character becomes one '_'. That goes by
// character and not by byte: the two Japanese characters take six bytes and give "__". The six
// characters of "../../" give six underscores, so no entry can name a parent folder.
TEST_F(ArchiveTest, EntryNamesFromOddDatesStayFlatAndDistinct) {
  struct Case {
    const char* date;
    const char* name;
  } cases[] = {
      {"2024-03-01", "2024-03-01-p1.md"},   {"2024/03/01", "2024_03_01-p1.md"},
      {"../../etc", "______etc-p1.md"},     {"2024-3-1", "2024-3-1-p1.md"},
      {"\xE6\x97\xA5\xE4\xBB\x98", "__-p1.md"}, {"a b\\c", "a_b_c-p1.md"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(export_::entry_name(c.date, 1, *ExportFormat::from_str("md")), c.name) << c.date;

  // The first three dates all flatten to 2024_03_01. Entries follow the dates as text, where '/'
  // sorts before ':' and ':' before '_', so the first keeps the plain name and the others get -2
  // and -3. "../x" sorts before them all.
  page("p1", "2024/03/01", 1);
  page("p2", "2024:03:01", 1);
  page("p3", "2024_03_01", 1);
  page("p4", "../x", 1);
  ASSERT_EQ(*export_to(zip(), "txt"), 4u);
  EXPECT_EQ(names_in(zip()),
            (std::vector<std::string>{"___x-p1.txt", "2024_03_01-p1.txt", "2024_03_01-p1-2.txt", "2024_03_01-p1-3.txt"}));
  EXPECT_FALSE(fs::exists(dir.path() / "x-p1.txt"));
}

// The archive is written under another name and renamed into place: a
// chosen file that exists is replaced whole or kept, and is private.
TEST_F(ArchiveTest, ReplacesTheChosenFileWholeAndKeepsItPrivate) {
  seed();
  // With no umask in force, the mode 0600 checked below can only come from the export itself.
  Umask open_mask(0);
  // The old file is far larger than the new archive and readable by others. Writing over it in
  // place could leave its tail or its mode behind.
  write_file(zip(), std::string(100000, 'x'));
  ASSERT_EQ(::chmod(zip().c_str(), 0644), 0);
  ASSERT_EQ(*export_to(zip(), "md"), 4u);
  EXPECT_EQ(mode_of(zip()), 0600u);
  EXPECT_EQ(run("unzip -tq " + sh(zip().string())).status, 0);
  const std::string archive = read_file(zip());

  // A failing export leaves the chosen file as it was, and a new name unmade.
  execute("UPDATE pages SET what_shifted = CAST(X'FF' AS TEXT) WHERE id = 'c'");
  ASSERT_FALSE(export_to(zip(), "json").ok());
  EXPECT_EQ(read_file(zip()), archive);
  ASSERT_FALSE(export_to(dir.path() / "new.zip", "json").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "new.zip"));
  // Nothing but the archive beside it (no temporary file left).
  EXPECT_EQ(entries(dir.path()).size(), entries(dir.path() / "data").size() + 2);  // data/ and out.zip
}

// The journal's own files and the data folder are never a target, however
// they are reached; nothing is touched.
TEST_F(ArchiveTest, NeverWritesOverTheJournalOrIntoTheDataFolder) {
  seed();
  const fs::path data = dir.path() / "data", journal = data / "vurorov.db";
  // Makes sure the write-ahead file exists, since it is both a target below and compared byte for
  // byte.
  ASSERT_TRUE(fs::exists(journal.string() + "-wal"));
  fs::create_symlink(journal, dir.path() / "link.zip");
  // A hard link has a path of its own and nothing to resolve, so only the identity of the file
  // itself can reveal that it is the journal.
  fs::create_hard_link(journal, dir.path() / "hard.zip");
  fs::create_directories(data / "images");
  struct Case {
    fs::path target;
    std::string why;
  } cases[] = {
      {journal, " is the journal's own file"},
      {journal.string() + "-wal", " is the journal's own file"},
      {journal.string() + "-shm", " is the journal's own file"},
      {data / "images" / ".." / "vurorov.db", " is the journal's own file"},
      {dir.path() / "link.zip", " is the journal's own file"},
      {dir.path() / "hard.zip", " is the journal's own file"},
      {data / "export.zip", " is inside the app's data folder"},
      {data / "images" / "export.zip", " is inside the app's data folder"},
  };
  // Taken after the links and the images folder are made, so that any difference later comes from
  // the exports.
  const auto before = entries(data);
  const std::string journal_bytes = read_file(journal), wal_bytes = read_file(journal.string() + "-wal");
  for (const Case& c : cases) {
    auto n = export_to(c.target, "md");
    ASSERT_FALSE(n.ok()) << c.target;
    // The message names the target as it was given, not as resolved. The journal's files also lie
    // in the data folder, but the more specific reason has to win.
    EXPECT_EQ(n.error(), "failed to create zip file: " + c.target.string() + c.why);
  }
  EXPECT_EQ(entries(data), before);
  EXPECT_EQ(read_file(journal), journal_bytes);
  EXPECT_EQ(read_file(journal.string() + "-wal"), wal_bytes);
  auto guard = db->lock();
  auto pages = guard->conn().query_row("SELECT COUNT(*) FROM pages", [](const sql::Row& r) { return r.i64(0); });
  EXPECT_EQ(*pages, 4);
}

// libzip is opened when the first archive starts: without it the export
// says so and leaves no file; once it can be opened, the export works.
TEST_F(ArchiveTest, WithoutLibzipTheExportSaysSoAndWritesNothing) {
  seed();
  base::dynlib::refuse_for_tests("libzip.so");
  auto refused = export_to(zip(), "md");
  // Lifted before the first ASSERT, because a failing ASSERT leaves the test at once and the
  // refusal would carry over into later tests.
  base::dynlib::refuse_for_tests("");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("failed to create zip file: could not load libzip.so")) << refused.error();
  EXPECT_NE(refused.error().find("(needed for zip archives)"), std::string::npos) << refused.error();
  EXPECT_FALSE(fs::exists(zip()));
  // The same target works in the same process, so an earlier failed load must not be remembered.
  EXPECT_EQ(*export_to(zip(), "md"), 4u);
  EXPECT_EQ(run("unzip -tq " + sh(zip().string())).status, 0);
}

TEST_F(ArchiveTest, FailuresAnswerTheirTexts) {
  seed();
  // A missing parent folder is not created; the export answers the system's own text for the
  // error.
  auto missing_dir = export_to(dir.path() / "nowhere" / "x.zip", "md");
  EXPECT_EQ(missing_dir.error(), "failed to create zip file: No such file or directory");

  execute("UPDATE pages SET what_shifted = CAST(X'FF' AS TEXT) WHERE id = 'c'");
  // One page that cannot be serialized fails the whole export; it is not skipped.
  auto broken = export_to(zip(), "json");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().rfind("json serialization error: ", 0), 0u) << broken.error();
  EXPECT_FALSE(fs::exists(zip()));  // nothing under the target's name
  // The other formats write the bytes as stored.
  EXPECT_EQ(*export_to(zip(), "md"), 4u);
}

}  // namespace

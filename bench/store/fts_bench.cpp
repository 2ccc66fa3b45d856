// bench_fts: the full-text index on the shared benchmark journals (200 and
// 20,000 pages), ours against the least work giving the same answer,
// interleaved in one run:
//  - a typed query: turned into a match expression by
//    search::fts_match_query and answered as page ids, against the bare
//    MATCH of the same expression selecting rowids only (hit counts are
//    compared before timing);
//  - one page's row rewritten by search::reindex_page, against deleting the
//    row by rowid and inserting the page's text already extracted, each in
//    one transaction (the row's text is compared after each side).
//
//   bench_fts [--keep DIR] [--rounds N] [--calls N] [--encrypted]
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/compare.hpp"
#include "common/journal.hpp"
#include "store/open.hpp"
#include "store/search.hpp"

namespace {

struct Row {
  int64_t rowid = 0;
  std::string page_id, content, focus, shift, memo;
};

std::optional<Row> fts_row(sql::Connection& conn, const std::string& page_id) {
  auto r = conn.query_row(
      "SELECT rowid, page_id, content, what_matters_now, what_shifted, voice_memo_transcript FROM pages_fts "
      "WHERE rowid IN (SELECT id FROM pages_fts_content WHERE c0 = ?)",
      [](const sql::Row& r) -> base::Result<Row> {
        QV_ASSIGN(int64_t rowid, r.i64(0));
        return Row{rowid, r.as_text(1).value_or(""), r.as_text(2).value_or(""), r.as_text(3).value_or(""),
                   r.as_text(4).value_or(""), r.as_text(5).value_or("")};
      },
      page_id);
  if (!r.ok()) return std::nullopt;
  return *r;
}

bool same_text(const Row& a, const Row& b) {
  return a.page_id == b.page_id && a.content == b.content && a.focus == b.focus && a.shift == b.shift &&
         a.memo == b.memo;
}

long count_rows(sql::Statement& st, const std::string& expr) {
  if (!st.reset().ok() || !st.bind(1, expr).ok()) return -1;
  long n = 0;
  while (true) {
    auto more = st.step();
    if (!more.ok()) return -1;
    if (!*more) return n;
    ++n;
  }
}

bool in_transaction(sql::Connection& conn, const auto& body) {
  if (!conn.exec("BEGIN").ok()) return false;
  const bool ok = body();
  return conn.exec(ok ? "COMMIT" : "ROLLBACK").ok() && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const auto o = bench_journal::parse_options(argc, argv, 9, 20);
  auto journals = bench_journal::prepare_pair(o, false);
  if (!journals) return 1;

  // The fill's vocabulary: the same seed gives the same ranks.
  std::mt19937_64 vocab_rng(42);
  bench_words::Words words(vocab_rng);
  struct Query {
    const char* label;
    std::string text;
  };
  const Query queries[] = {
      {"in nearly every page", "the"},
      {"common", "morning"},
      {"middling", words.at_rank(300)},
      {"rare", words.at_rank(5000)},
      {"short prefix", "ka"},
      {"two terms, last a prefix", "coffee wal"},
      {"three terms", "project meeting tomorrow"},
      {"diacritics folded", "cafe"},
      {"no match", "zzqxv"},
  };

  int rc = 0;
  bench_compare::print_header();
  for (const auto& [pages, dir] : {std::pair{200, journals->small_dir}, std::pair{20000, journals->large_dir}}) {
    const std::string journal = bench_journal::label(pages, o.encrypted);
    auto db = db::init_db(dir, o.encrypted ? std::optional<std::string>(bench_journal::kPassphrase) : std::nullopt);
    if (!db.ok()) {
      std::fprintf(stderr, "open: %s\n", db.error().c_str());
      return 1;
    }
    auto guard = (*db)->lock();
    if (!guard.ok()) return 1;
    sql::Connection& conn = guard->conn();
    auto ids = conn.prepare(
        "SELECT c0 FROM pages_fts_content WHERE id IN (SELECT rowid FROM pages_fts WHERE pages_fts MATCH ?1)");
    auto rowids = conn.prepare("SELECT rowid FROM pages_fts WHERE pages_fts MATCH ?1");
    if (!ids.ok() || !rowids.ok()) return 1;

    for (const auto& q : queries) {
      const auto expr = search::fts_match_query(q.text);
      if (!expr) continue;
      const long hits = count_rows(*ids, *expr);
      const bool equal = hits >= 0 && hits == count_rows(*rowids, *expr);
      if (!equal) rc = 1;
      auto f = bench_compare::compare(
          o.rounds, o.calls, 2,
          [&] {
            const auto e = search::fts_match_query(q.text);
            return e && count_rows(*ids, *e) >= 0;
          },
          [&] { return count_rows(*rowids, *expr) >= 0; });
      bench_compare::print_row("match \"" + q.text + "\", " + q.label, "bare MATCH, rowids only", journal, f, equal);
      std::printf("    %ld pages\n", hits);
    }

    // One page's rewrite, as after an edit of its what-matters-now line.
    const std::string page_id = "page-000123";
    search::reindex_page(conn, page_id);
    const auto want = fts_row(conn, page_id);
    if (!want) return 1;
    int64_t rowid = want->rowid;
    auto ours = [&] {
      return in_transaction(conn, [&] {
        search::reindex_page(conn, page_id);
        return true;
      });
    };
    auto bare = [&] {
      return in_transaction(conn, [&] {
        return conn.execute("DELETE FROM pages_fts WHERE rowid = ?", rowid).ok() &&
               conn.execute("INSERT INTO pages_fts (rowid, page_id, content, what_matters_now, what_shifted, "
                            "voice_memo_transcript) VALUES (?, ?, ?, ?, ?, ?)",
                            rowid, want->page_id, want->content, want->focus, want->shift, want->memo)
                   .ok();
      });
    };
    bool equal = ours();
    auto after_ours = fts_row(conn, page_id);
    if (after_ours) rowid = after_ours->rowid;
    equal = equal && after_ours && same_text(*after_ours, *want) && bare();
    auto after_bare = fts_row(conn, page_id);
    equal = equal && after_bare && same_text(*after_bare, *want);
    if (!equal) rc = 1;
    // Ours moves the row to a new rowid; the bare side deletes whichever the
    // row holds now, known without a query from the last insert.
    auto ours_then_track = [&] {
      const bool ok = ours();
      rowid = conn.last_insert_rowid();
      return ok;
    };
    auto f = bench_compare::compare(o.rounds, o.calls, 2, ours_then_track, bare);
    bench_compare::print_row("reindex_page", "delete by rowid + insert, one commit", journal, f, equal);
  }
  return rc;
}

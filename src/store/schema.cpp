#include "store/schema.hpp"

// The moved pages of the date `D` (number other than claim) take, in claim
// then id order, the numbers the claims give that no page on its claim
// holds. Moved rows are parked below zero, then far below, so no step meets
// the date's unique numbers; the claims are kept within 1..2^31.
#define QV_RENUMBER_PARK(D) \
  "    UPDATE pages SET page_number = -page_number WHERE date = " D " AND page_number <> page_number_claim"
#define QV_RENUMBER_ASSIGN(D)                                                                                   \
  "    UPDATE pages SET page_number = -1099511627776 - (\n"                                                     \
  "        SELECT free.n FROM\n"                                                                                \
  "            (SELECT id, ROW_NUMBER() OVER (ORDER BY page_number_claim, id) AS k\n"                           \
  "             FROM pages WHERE date = " D " AND page_number < 0) AS moved\n"                                  \
  "        JOIN (SELECT n, ROW_NUMBER() OVER (ORDER BY n) AS k FROM\n"                                          \
  "                (SELECT rn + MAX(page_number_claim - rn) OVER (ORDER BY page_number_claim, id\n"             \
  "                                                               ROWS UNBOUNDED PRECEDING) AS n\n"             \
  "                 FROM (SELECT id, page_number_claim,\n"                                                      \
  "                              ROW_NUMBER() OVER (ORDER BY page_number_claim, id) AS rn\n"                    \
  "                       FROM pages WHERE date = " D "))\n"                                                    \
  "              WHERE n NOT IN (SELECT page_number FROM pages WHERE date = " D " AND page_number > 0)) AS free\n" \
  "        USING (k) WHERE moved.id = pages.id)\n"                                                              \
  "    WHERE date = " D " AND page_number < 0"
#define QV_RENUMBER_SETTLE(D)                                          \
  "    UPDATE pages SET page_number = -1099511627776 - page_number\n" \
  "    WHERE date = " D " AND page_number < -1099511627776"
#define QV_RENUMBER_MOVED_PAGES(D) \
  QV_RENUMBER_PARK(D) ";\n" QV_RENUMBER_ASSIGN(D) ";\n" QV_RENUMBER_SETTLE(D) ";\n"

namespace db {

// Each text is written so that a second run changes nothing or fails at its
// first statement with "duplicate column" or "already exists".
const std::array<std::string_view, kMigrationCount> kMigrations = {
    // 001
    R"sql(
CREATE TABLE IF NOT EXISTS pages (
    id TEXT PRIMARY KEY,
    date TEXT NOT NULL,
    page_number INTEGER NOT NULL,
    context TEXT,
    what_matters_now TEXT,
    what_shifted TEXT,
    what_shifted_complete INTEGER DEFAULT 0,
    what_shifted_edited INTEGER DEFAULT 0,
    voice_memo_path TEXT,
    voice_memo_transcript TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(date, page_number)
);
CREATE TABLE IF NOT EXISTS lines (
    id TEXT PRIMARY KEY,
    page_id TEXT NOT NULL,
    position INTEGER NOT NULL,
    text TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'settled',
    margin_mark INTEGER DEFAULT 0,
    is_commitment INTEGER DEFAULT 0,
    commitment_confirmed INTEGER DEFAULT 0,
    commitment_closed INTEGER DEFAULT 0,
    commitment_context TEXT,
    pause_duration_ms INTEGER,
    created_at TEXT NOT NULL,
    FOREIGN KEY(page_id) REFERENCES pages(id)
);
CREATE INDEX IF NOT EXISTS idx_lines_page_id ON lines(page_id);
CREATE INDEX IF NOT EXISTS idx_lines_position ON lines(page_id, position);
CREATE VIRTUAL TABLE IF NOT EXISTS pages_fts USING fts5(
    page_id UNINDEXED,
    content,
    what_matters_now,
    what_shifted,
    voice_memo_transcript
);
CREATE INDEX IF NOT EXISTS idx_pages_date ON pages(date, page_number);
)sql",
    // 002
    R"sql(
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql",
    // 003
    R"sql(
ALTER TABLE pages ADD COLUMN parent_id TEXT REFERENCES pages(id);
ALTER TABLE pages ADD COLUMN is_open INTEGER DEFAULT 1;
UPDATE pages SET is_open = 0 WHERE what_shifted_complete = 1;
CREATE INDEX IF NOT EXISTS idx_pages_parent_id ON pages(parent_id);
CREATE INDEX IF NOT EXISTS idx_pages_is_open ON pages(is_open);
)sql",
    // 004
    R"sql(
CREATE TABLE IF NOT EXISTS session_markers (
    id TEXT PRIMARY KEY,
    page_id TEXT NOT NULL REFERENCES pages(id),
    timestamp TEXT NOT NULL,
    label TEXT
);
CREATE INDEX IF NOT EXISTS idx_session_markers_page_id ON session_markers(page_id);
)sql",
    // 005
    R"sql(
CREATE TABLE IF NOT EXISTS blocks (
    id TEXT PRIMARY KEY,
    page_id TEXT NOT NULL REFERENCES pages(id),
    block_type TEXT NOT NULL,
    name TEXT,
    position INTEGER NOT NULL,
    is_shared INTEGER DEFAULT 0,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS block_items (
    id TEXT PRIMARY KEY,
    block_id TEXT NOT NULL REFERENCES blocks(id),
    text TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'open',
    position INTEGER NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_blocks_page_id ON blocks(page_id);
CREATE INDEX IF NOT EXISTS idx_block_items_block_id ON block_items(block_id);
)sql",
    // 006
    R"sql(
CREATE TABLE IF NOT EXISTS lineages (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL
);
ALTER TABLE pages ADD COLUMN lineage_id TEXT REFERENCES lineages(id);
CREATE INDEX IF NOT EXISTS idx_pages_lineage_id ON pages(lineage_id);
)sql",
    // 007
    R"sql(
ALTER TABLE pages ADD COLUMN content_json TEXT;
)sql",
    // 008
    R"sql(
CREATE TABLE IF NOT EXISTS shared_objects (
    id TEXT PRIMARY KEY,
    lineage_id TEXT REFERENCES lineages(id),
    source_page_id TEXT NOT NULL REFERENCES pages(id),
    object_type TEXT NOT NULL,
    title TEXT,
    content TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'open',
    position INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_shared_objects_lineage ON shared_objects(lineage_id);
CREATE INDEX IF NOT EXISTS idx_shared_objects_page ON shared_objects(source_page_id);
)sql",
    // 009
    R"sql(
CREATE TABLE IF NOT EXISTS tevalo_sessions (
    id TEXT PRIMARY KEY,
    page_id TEXT NOT NULL REFERENCES pages(id),
    intended_min INTEGER NOT NULL,
    actual_sec INTEGER NOT NULL,
    completed INTEGER NOT NULL DEFAULT 0,
    started_at TEXT NOT NULL,
    ended_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tevalo_page_id ON tevalo_sessions(page_id);
CREATE INDEX IF NOT EXISTS idx_tevalo_started_at ON tevalo_sessions(started_at);
)sql",
    // 010
    R"sql(
ALTER TABLE lineages ADD COLUMN mode TEXT NOT NULL DEFAULT 'discrete';
ALTER TABLE lineages ADD COLUMN parent_id TEXT REFERENCES lineages(id);
CREATE INDEX IF NOT EXISTS idx_lineages_parent_id ON lineages(parent_id);
)sql",
    // 011
    "SELECT 1;",
    // 012
    R"sql(
ALTER TABLE shared_objects ADD COLUMN auto_insert INTEGER NOT NULL DEFAULT 0;
)sql",
    // 013
    "SELECT 1;",
    // 014
    R"sql(
CREATE TABLE IF NOT EXISTS page_refs (
    source_page_id TEXT NOT NULL,
    target_page_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (source_page_id, target_page_id)
);
CREATE INDEX IF NOT EXISTS idx_page_refs_target ON page_refs(target_page_id);
CREATE INDEX IF NOT EXISTS idx_page_refs_source ON page_refs(source_page_id);
)sql",
    // 015
    R"sql(
CREATE TABLE IF NOT EXISTS pin_refs (
    source_page_id TEXT NOT NULL,
    target_pin_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (source_page_id, target_pin_id)
);
CREATE INDEX IF NOT EXISTS idx_pin_refs_target ON pin_refs(target_pin_id);
CREATE INDEX IF NOT EXISTS idx_pin_refs_source ON pin_refs(source_page_id);
)sql",
    // 016
    R"sql(
CREATE TABLE IF NOT EXISTS op_log (
    op_id TEXT PRIMARY KEY,
    op_kind TEXT NOT NULL,
    doc_id TEXT,
    doc_id_ct BLOB,
    stream_id INTEGER NOT NULL DEFAULT 0,
    payload_blob BLOB NOT NULL,
    ciphertext BLOB,
    hlc_ts INTEGER NOT NULL,
    device_id TEXT,
    state TEXT NOT NULL DEFAULT 'local_only'
        CHECK (state IN ('local_only','pending_upload','committed','received')),
    user_seq INTEGER,
    applied_at INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS op_log_kind_hlc ON op_log(op_kind, hlc_ts);
CREATE INDEX IF NOT EXISTS op_log_state ON op_log(state) WHERE state != 'committed';
CREATE INDEX IF NOT EXISTS op_log_doc ON op_log(doc_id, hlc_ts);
CREATE TABLE IF NOT EXISTS op_log_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS hlc_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    physical_ms INTEGER NOT NULL,
    logical INTEGER NOT NULL
);
)sql",
    // 017
    R"sql(
CREATE TABLE IF NOT EXISTS sync_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    relay_url TEXT,
    user_id TEXT,
    device_id TEXT,
    enrolled_at_ms INTEGER,
    last_seen_user_seq INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 0,
    last_sync_at_ms INTEGER,
    last_error TEXT
);
CREATE TABLE IF NOT EXISTS sync_keys (
    role TEXT PRIMARY KEY,
    key_data BLOB NOT NULL,
    created_at INTEGER NOT NULL
);
)sql",
    // 018
    R"sql(
ALTER TABLE pages ADD COLUMN applied_hlc_ts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE lineages ADD COLUMN applied_hlc_ts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE shared_objects ADD COLUMN applied_hlc_ts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE settings ADD COLUMN applied_hlc_ts INTEGER NOT NULL DEFAULT 0;
)sql",
    // 019
    R"sql(
ALTER TABLE pages ADD COLUMN yjs_state BLOB;
)sql",
    // 020
    R"sql(
ALTER TABLE shared_objects ADD COLUMN diverged INTEGER NOT NULL DEFAULT 0;
)sql",
    // 021
    R"sql(
ALTER TABLE op_log ADD COLUMN merge_error TEXT;
CREATE INDEX op_log_merge_error ON op_log(merge_error) WHERE merge_error IS NOT NULL;
)sql",
    // 022
    R"sql(
CREATE TABLE IF NOT EXISTS sync_error_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    error_at_ms INTEGER NOT NULL,
    error_kind TEXT NOT NULL,
    error_message TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS sync_error_history_recent ON sync_error_history(error_at_ms DESC);
)sql",
    // 023
    R"sql(
CREATE TABLE IF NOT EXISTS attachments (
    blob_hash TEXT PRIMARY KEY,
    filename TEXT NOT NULL,
    mime_type TEXT,
    size_bytes INTEGER NOT NULL,
    sync INTEGER NOT NULL DEFAULT 1,
    has_local INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL
);
CREATE INDEX attachments_has_local ON attachments(has_local);
)sql",
    // 024
    R"sql(
ALTER TABLE op_log ADD COLUMN epoch INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sync_state ADD COLUMN current_epoch INTEGER NOT NULL DEFAULT 0;
)sql",
    // 025
    R"sql(
ALTER TABLE attachments ADD COLUMN object_key TEXT;
)sql",
    // 026
    R"sql(
ALTER TABLE attachments ADD COLUMN object_epoch INTEGER;
)sql",
    // 027
    R"sql(
ALTER TABLE attachments ADD COLUMN gc_swept INTEGER NOT NULL DEFAULT 0;
)sql",
    // 028
    R"sql(
ALTER TABLE attachments ADD COLUMN upload_attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE attachments ADD COLUMN upload_retry_at_ms INTEGER NOT NULL DEFAULT 0;
)sql",
    // 029
    R"sql(
ALTER TABLE pages ADD COLUMN hlc_content INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN hlc_focus INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN hlc_shifted INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN hlc_lineage INTEGER NOT NULL DEFAULT 0;
UPDATE pages SET hlc_content = applied_hlc_ts
    WHERE content_json IS NOT NULL AND TRIM(content_json) != '';
UPDATE pages SET hlc_focus = applied_hlc_ts
    WHERE what_matters_now IS NOT NULL AND TRIM(what_matters_now) != '';
UPDATE pages SET hlc_shifted = applied_hlc_ts
    WHERE what_shifted IS NOT NULL AND TRIM(what_shifted) != '';
UPDATE pages SET hlc_lineage = applied_hlc_ts WHERE lineage_id IS NOT NULL;
)sql",
    // 030: indexes only. A page's full-text rows are found through FTS5's own
    // row store (c0 = page_id); SQLite keeps this index current for every
    // writer, older builds included, and building it ties the rows already
    // there. The mention picker reads pages newest first and only the columns
    // it answers, so its index covers them.
    R"sql(
CREATE INDEX IF NOT EXISTS idx_pages_fts_page ON pages_fts_content(c0);
CREATE INDEX IF NOT EXISTS idx_pages_mention
    ON pages(updated_at, id, date, page_number, what_matters_now, lineage_id);
)sql",
    // 031: when a device was last heard from (the device list asks for each
    // device) is one index seek instead of a scan of every received op.
    R"sql(
CREATE INDEX IF NOT EXISTS op_log_received_device ON op_log(device_id, created_at) WHERE state = 'received';
)sql",
    // 032: per-field clock stamps of pins and trails, so a newer write of one
    // field never discards an older write of another. A row without entries
    // gates on its applied_hlc_ts.
    R"sql(
CREATE TABLE IF NOT EXISTS field_stamps (
    table_name TEXT NOT NULL,
    row_id TEXT NOT NULL,
    field TEXT NOT NULL,
    hlc_ts INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (table_name, row_id, field)
) WITHOUT ROWID;
)sql",
    // 033: the newest operation from another device about a page (page
    // collection asks for each candidate) is one index seek instead of a
    // parse of every received payload. Only foreign rows are indexed, so
    // local records pay nothing; those with a well-formed payload by page,
    // the others apart (a malformed payload must never fail its insert, and
    // collection asks whether any exists).
    R"sql(
CREATE INDEX IF NOT EXISTS op_log_foreign_page
    ON op_log(json_extract(CAST(payload_blob AS TEXT), '$.page_id'), hlc_ts)
    WHERE device_id IS NOT NULL AND device_id != '' AND json_valid(CAST(payload_blob AS TEXT));
CREATE INDEX IF NOT EXISTS op_log_foreign_malformed ON op_log(hlc_ts)
    WHERE device_id IS NOT NULL AND device_id != '' AND NOT json_valid(CAST(payload_blob AS TEXT));
)sql",
    // 034: epoch-key adoption runs on every sync tick and asks which epochs
    // the unsealed local ops and the uploaded attachment objects use; each
    // answer is an index range instead of a scan of the whole table.
    R"sql(
CREATE INDEX IF NOT EXISTS op_log_unsealed_epoch ON op_log(epoch) WHERE state = 'local_only' AND ciphertext IS NULL;
CREATE INDEX IF NOT EXISTS attachments_object_epoch ON attachments(object_epoch) WHERE object_epoch > 0;
)sql",
    // 035: a page keeps the number its create asked for (its claim). A page
    // received onto a number already taken is moved; the moved pages of a
    // date then take the numbers the claims alone give (claim order, each at
    // least one above the one before) that no page on its claim holds, so
    // every device holding the same pages shows the same numbers whatever
    // order they arrived in. Pages on their claim never move: a journal that
    // never met a clash is never renumbered.
    R"sql(
ALTER TABLE pages ADD COLUMN page_number_claim INTEGER;
UPDATE pages SET page_number_claim = page_number;
CREATE TRIGGER IF NOT EXISTS pages_number_claim AFTER INSERT ON pages WHEN NEW.page_number_claim IS NULL
BEGIN
    UPDATE pages SET page_number_claim = NEW.page_number WHERE id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS pages_renumber_after_delete AFTER DELETE ON pages
WHEN EXISTS (SELECT 1 FROM pages WHERE date = OLD.date AND page_number <> page_number_claim)
BEGIN
)sql" QV_RENUMBER_MOVED_PAGES("OLD.date") R"sql(END;
-- The pull asks per received op whether its number is held already.
CREATE INDEX IF NOT EXISTS op_log_user_seq ON op_log(user_seq) WHERE user_seq IS NOT NULL;
)sql",
    // 036: a trail keeps the name its create or newest rename asked for (its
    // claim). Names are settled from the claims alone, oldest claim first:
    // each trail takes its claim, or the first "{claim} (n)" an older claim
    // has not taken, so every device holding the same trails shows the same
    // names. A trail on its claim is never renamed by a newer one.
    R"sql(
ALTER TABLE lineages ADD COLUMN name_claim TEXT;
UPDATE lineages SET name_claim = name;
CREATE TRIGGER IF NOT EXISTS lineages_name_claim AFTER INSERT ON lineages WHEN NEW.name_claim IS NULL
BEGIN
    UPDATE lineages SET name_claim = NEW.name WHERE id = NEW.id;
END;
)sql",
    // 037: the mention picker finds focus lines holding a piece of text
    // through their three-letter pieces instead of reading every page. The
    // table follows pages by triggers, so every writer keeps it current;
    // its rows are found by page through an index on its row store. The
    // first statement fails on every later open ("already exists"), which
    // ends the text before the one-time fill.
    R"sql(
CREATE VIRTUAL TABLE pages_focus_trigram USING fts5(page_id UNINDEXED, focus, tokenize='trigram');
CREATE INDEX IF NOT EXISTS idx_pages_focus_trigram_page ON pages_focus_trigram_content(c0);
INSERT INTO pages_focus_trigram (page_id, focus)
    SELECT id, what_matters_now FROM pages WHERE what_matters_now IS NOT NULL AND what_matters_now != '';
CREATE TRIGGER IF NOT EXISTS pages_focus_trigram_insert AFTER INSERT ON pages
WHEN NEW.what_matters_now IS NOT NULL AND NEW.what_matters_now != ''
BEGIN
    INSERT INTO pages_focus_trigram (page_id, focus) VALUES (NEW.id, NEW.what_matters_now);
END;
CREATE TRIGGER IF NOT EXISTS pages_focus_trigram_update AFTER UPDATE OF id, what_matters_now ON pages
WHEN OLD.what_matters_now IS NOT NEW.what_matters_now OR OLD.id IS NOT NEW.id
BEGIN
    DELETE FROM pages_focus_trigram WHERE rowid IN (SELECT id FROM pages_focus_trigram_content WHERE c0 = OLD.id);
    INSERT INTO pages_focus_trigram (page_id, focus) SELECT NEW.id, NEW.what_matters_now
        WHERE NEW.what_matters_now IS NOT NULL AND NEW.what_matters_now != '';
END;
CREATE TRIGGER IF NOT EXISTS pages_focus_trigram_delete AFTER DELETE ON pages
BEGIN
    DELETE FROM pages_focus_trigram WHERE rowid IN (SELECT id FROM pages_focus_trigram_content WHERE c0 = OLD.id);
END;
-- Pages of the trails a query names, newest first, without reading the pages.
CREATE INDEX IF NOT EXISTS idx_pages_trail_mention
    ON pages(lineage_id, updated_at, id, date, page_number, what_matters_now);
)sql",
    // 038: every merged page save asks whether any pin is orphaned or any
    // attachment swept; nearly always none is, and without these the answer
    // read every pin and every attachment, so a pull grew with the journal.
    R"sql(
CREATE INDEX IF NOT EXISTS shared_objects_orphaned ON shared_objects(id) WHERE status = 'orphaned';
CREATE INDEX IF NOT EXISTS attachments_swept ON attachments(blob_hash) WHERE gc_swept = 1;
)sql",
    // 039: received operations the pull could not take in yet (no key for
    // their epoch, not opening, or not vouched for), kept with the relay's
    // listing so later passes try them again instead of losing them.
    // `keys_at` is how many epoch keys this device held at the last try.
    R"sql(
CREATE TABLE IF NOT EXISTS held_ops (
    user_seq INTEGER NOT NULL,
    blob_hash TEXT NOT NULL,
    blob_size INTEGER NOT NULL,
    doc_id_ct TEXT NOT NULL,
    op_kind TEXT NOT NULL,
    stream_id INTEGER NOT NULL,
    device_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    epoch INTEGER NOT NULL,
    reason TEXT NOT NULL,
    keys_at INTEGER NOT NULL DEFAULT 0,
    held_at INTEGER NOT NULL,
    PRIMARY KEY (user_seq, blob_hash)
);
)sql",
    // 040: each page's word count, kept beside its full-text row by the
    // writers of that row, and the number and sum of the counts in one row,
    // so the command line's status reads no document. The triggers drop a
    // count, and take it off the sum, once its document changes or the page
    // goes, whatever build writes, so a count present is always the
    // document's (a REPLACE of a page, which removes the old row without its
    // trigger, drops it at the insert); a page without one is counted from
    // its document until its next save or reindex. Local only, like the
    // full-text index. The first statement fails on every later open
    // ("already exists"), which ends the text before the row of the sum is
    // written: an open writes nothing once the tables are there.
    R"sql(
CREATE TABLE page_words (
    page_id TEXT PRIMARY KEY,
    words INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS page_words_total (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    pages INTEGER NOT NULL,
    words INTEGER NOT NULL
);
INSERT OR IGNORE INTO page_words_total (id, pages, words)
    SELECT 1, COUNT(*), COALESCE(SUM(words), 0) FROM page_words;
CREATE TRIGGER IF NOT EXISTS page_words_insert AFTER INSERT ON pages
WHEN EXISTS (SELECT 1 FROM page_words WHERE page_id = NEW.id)
BEGIN
    UPDATE page_words_total
        SET pages = pages - 1, words = words - (SELECT words FROM page_words WHERE page_id = NEW.id)
        WHERE id = 1;
    DELETE FROM page_words WHERE page_id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS page_words_update AFTER UPDATE OF id, content_json ON pages
WHEN OLD.content_json IS NOT NEW.content_json OR OLD.id IS NOT NEW.id
BEGIN
    UPDATE page_words_total
        SET pages = pages - (SELECT COUNT(*) FROM page_words WHERE page_id IN (OLD.id, NEW.id)),
            words = words - (SELECT COALESCE(SUM(words), 0) FROM page_words WHERE page_id IN (OLD.id, NEW.id))
        WHERE id = 1;
    DELETE FROM page_words WHERE page_id IN (OLD.id, NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS page_words_delete AFTER DELETE ON pages
BEGIN
    UPDATE page_words_total
        SET pages = pages - (SELECT COUNT(*) FROM page_words WHERE page_id = OLD.id),
            words = words - (SELECT COALESCE(SUM(words), 0) FROM page_words WHERE page_id = OLD.id)
        WHERE id = 1;
    DELETE FROM page_words WHERE page_id = OLD.id;
END;
)sql",
    // 041: the pages whose full-text and reference rows a pull still owes.
    // A pull's runs commit a mark here with each page they merged, and the
    // pass brings the rows up to date once per page, clearing the mark in
    // the same transaction; a pass cut short leaves the marks for the next
    // pass or the next launch. Local only, like the index.
    R"sql(
CREATE TABLE IF NOT EXISTS owed_page_upkeep (
    page_id TEXT PRIMARY KEY
) WITHOUT ROWID;
)sql",
};

const std::string_view kShared013Recreate = R"sql(
CREATE TABLE shared_objects_new (
    id TEXT PRIMARY KEY,
    lineage_id TEXT REFERENCES lineages(id),
    source_page_id TEXT REFERENCES pages(id),
    object_type TEXT NOT NULL,
    title TEXT,
    content TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'open',
    position INTEGER NOT NULL DEFAULT 0,
    auto_insert INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    applied_hlc_ts INTEGER NOT NULL DEFAULT 0,
    diverged INTEGER NOT NULL DEFAULT 0
);
INSERT INTO shared_objects_new (id, lineage_id, source_page_id, object_type, title, content, status,
    position, auto_insert, created_at, updated_at, applied_hlc_ts, diverged)
  SELECT id, lineage_id, source_page_id, object_type, title, content, status,
    position, auto_insert, created_at, updated_at, applied_hlc_ts, diverged
  FROM shared_objects;
DROP TABLE shared_objects;
ALTER TABLE shared_objects_new RENAME TO shared_objects;
CREATE INDEX IF NOT EXISTS idx_shared_objects_lineage ON shared_objects(lineage_id);
CREATE INDEX IF NOT EXISTS idx_shared_objects_page ON shared_objects(source_page_id);
CREATE INDEX IF NOT EXISTS shared_objects_orphaned ON shared_objects(id) WHERE status = 'orphaned';
)sql";

const std::array<std::string_view, 3> kRenumberMovedPages = {QV_RENUMBER_PARK("?1"), QV_RENUMBER_ASSIGN("?1"),
                                                              QV_RENUMBER_SETTLE("?1")};

}  // namespace db

/*
 * Wraps SQLite connections, prepared statements, result rows and savepoints so that failed calls
 * come back as error values carrying SQLite's message. A connection compiles a statement or takes
 * one out of its cache; the caller binds values, steps, and reads the current row through a Row,
 * which owns nothing and looks into the same sqlite3_stmt. A row's values are therefore good only
 * until the next step, reset or release. A released statement goes back, cleared, to the
 * connection that cached it, or is finalized, so statements have to be gone before their
 * connection.
 */
#include "store/sqlite.hpp"

#include <cstring>
#include <string>

namespace sql {

const char* type_name(Type t) {
  switch (t) {
    case Type::Null: return "Null";
    case Type::Integer: return "Integer";
    case Type::Real: return "Real";
    case Type::Text: return "Text";
    case Type::Blob: return "Blob";
  }
  return "Null";
}

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(s_); }

std::string Row::column_name(int i) const {
  const char* n = sqlite3_column_name(s_, i);
  return n ? n : "";
}

// Compares names without regard to ASCII case and answers the first match when two columns share a
// name. The length test comes first because sqlite3_strnicmp looks only at the given number of
// characters: "id" would otherwise match a column "id_old".
Result<int> Row::index_of(std::string_view name) const {
  int n = column_count();
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(s_, i);
    if (c && name.size() == std::strlen(c) && sqlite3_strnicmp(c, name.data(), static_cast<int>(name.size())) == 0)
      return i;
  }
  return Err{"Invalid column name: " + std::string(name)};
}

Type Row::type(int i) const {
  switch (sqlite3_column_type(s_, i)) {
    case SQLITE_INTEGER: return Type::Integer;
    case SQLITE_FLOAT: return Type::Real;
    case SQLITE_TEXT: return Type::Text;
    case SQLITE_BLOB: return Type::Blob;
    default: return Type::Null;
  }
}

Err Row::type_error(int i) const {
  return Err{std::string("Invalid column type ") + type_name(type(i)) + " at index: " + std::to_string(i) +
             ", name: " + column_name(i)};
}

Result<int64_t> Row::i64(int i) const {
  // SQLite would convert on request; checking the storage class first makes a text '12' an error
  // instead of the number 12.
  if (type(i) != Type::Integer) return type_error(i);
  return static_cast<int64_t>(sqlite3_column_int64(s_, i));
}

Result<std::optional<int64_t>> Row::opt_i64(int i) const {
  if (type(i) == Type::Null) return std::optional<int64_t>{};
  QV_ASSIGN(int64_t v, i64(i));
  return std::optional<int64_t>{v};
}

Result<double> Row::f64(int i) const {
  Type t = type(i);
  // Integers pass too, so a stored 3 reads as 3.0; text and NULL are still refused.
  if (t != Type::Real && t != Type::Integer) return type_error(i);
  return sqlite3_column_double(s_, i);
}

Result<std::string> Row::text(int i) const {
  if (type(i) != Type::Text) return type_error(i);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  // Asked after the text pointer, so it counts the bytes of the UTF-8 form just fetched. Building
  // the string from this length keeps any embedded NUL.
  int n = sqlite3_column_bytes(s_, i);
  return std::string(p ? p : "", static_cast<size_t>(n));
}

Result<std::optional<std::string>> Row::opt_text(int i) const {
  if (type(i) == Type::Null) return std::optional<std::string>{};
  QV_ASSIGN(std::string v, text(i));
  return std::optional<std::string>{std::move(v)};
}

Result<Bytes> Row::blob(int i) const {
  if (type(i) != Type::Blob) return type_error(i);
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, i));
  int n = sqlite3_column_bytes(s_, i);
  return Bytes(p, p + n);
}

Result<std::optional<Bytes>> Row::opt_blob(int i) const {
  if (type(i) == Type::Null) return std::optional<Bytes>{};
  QV_ASSIGN(Bytes v, blob(i));
  return std::optional<Bytes>{std::move(v)};
}

Result<bool> Row::flag(int i) const {
  QV_ASSIGN(int64_t v, i64(i));
  return v != 0;
}

// Each by-name getter finds the index and calls the overload of the same name that takes an int,
// so an unknown name and a wrong storage type both come back as errors.
#define QV_BY_NAME(T, fn)                           \
  Result<T> Row::fn(std::string_view name) const {  \
    QV_ASSIGN(int i, index_of(name));               \
    return fn(i);                                   \
  }
QV_BY_NAME(int64_t, i64)
QV_BY_NAME(std::optional<int64_t>, opt_i64)
QV_BY_NAME(std::string, text)
QV_BY_NAME(std::optional<std::string>, opt_text)
QV_BY_NAME(Bytes, blob)
QV_BY_NAME(std::optional<Bytes>, opt_blob)
QV_BY_NAME(bool, flag)
#undef QV_BY_NAME

std::optional<std::string> Row::as_text(int i) const {
  // NULL is tested before the text is fetched, since fetching may convert the value and its type
  // is undefined afterwards. Other types are converted, not refused: an integer 42 gives "42".
  if (type(i) == Type::Null) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  int n = sqlite3_column_bytes(s_, i);
  return std::string(p ? p : "", static_cast<size_t>(n));
}

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept
    : s_(o.s_), db_(o.db_), home_(o.home_), key_(std::move(o.key_)), borrowed_(o.borrowed_) {
  // With no handle left, the source's destructor does nothing, so the statement is given back or
  // finalized just once.
  o.s_ = nullptr;
  o.home_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    s_ = o.s_;
    db_ = o.db_;
    home_ = o.home_;
    key_ = std::move(o.key_);
    borrowed_ = o.borrowed_;
    o.s_ = nullptr;
    o.home_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

// A statement with a home returns to that connection's cache together with its SQL text as the
// key; one without is finalized. Clearing the handle makes a second call harmless.
void Statement::release() {
  if (!s_) return;
  if (home_) {
    home_->give_back(s_, std::move(key_));
  } else {
    sqlite3_finalize(s_);
  }
  s_ = nullptr;
  home_ = nullptr;
}

// The message belongs to the connection, and a later call on it may replace it, so this is read
// right after the failing call.
Err Statement::last_error() const { return Err{sqlite3_errmsg(db_)}; }

#define QV_BIND_CHECK(call) \
  if ((call) != SQLITE_OK) return last_error(); \
  return {}

Status Statement::bind(int i, int64_t v) { QV_BIND_CHECK(sqlite3_bind_int64(s_, i, v)); }
Status Statement::bind(int i, double v) { QV_BIND_CHECK(sqlite3_bind_double(s_, i, v)); }
Status Statement::bind(int i, std::string_view v) {
  QV_BIND_CHECK(sqlite3_bind_text64(s_, i, v.data(), v.size(), borrowed_ ? SQLITE_STATIC : SQLITE_TRANSIENT,
                                    SQLITE_UTF8));
}
Status Statement::bind(int i, BlobRef v) {
  // A zero-length blob must still bind as a BLOB, not NULL.
  static const char empty = 0;
  // The placeholder byte is static because a borrowed binding keeps its address after this
  // function returns.
  QV_BIND_CHECK(sqlite3_bind_blob64(s_, i, v.size ? v.data : &empty, v.size,
                                    borrowed_ ? SQLITE_STATIC : SQLITE_TRANSIENT));
}
Status Statement::bind(int i, Null) { QV_BIND_CHECK(sqlite3_bind_null(s_, i)); }
#undef QV_BIND_CHECK

Result<bool> Statement::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return last_error();
}

Status Statement::reset() {
  // The result is ignored: sqlite3_reset repeats the error of the last step, which step() has
  // already returned.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  return {};
}

// ---- Connection ----

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // text is copied before that; without a handle the message comes from the code alone.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return Err{msg};
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  return Connection(db);
}

Connection::Connection(Connection&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) {
  o.db_ = nullptr;
  o.cache_.clear();
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
    o.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Kept statements are finalized first, because sqlite3_close_v2 puts off the real close while
  // any statement remains.
  drop_cache();
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Status Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string m = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return Err{m};
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return Err{sqlite3_errmsg(db_)};
  // Text holding only blanks or comments compiles successfully to no statement at all.
  if (!s) return Err{"empty statement"};
  return Statement(s, db_);
}

namespace {

// Statements worth keeping: reads and writes of rows. Anything else (an
// ATTACH carrying a key, a PRAGMA, a transaction word) is compiled afresh.
bool cacheable(std::string_view sql) {
  // Only leading whitespace is skipped, so text that opens with a comment is not cached.
  size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\n' || sql[i] == '\t' || sql[i] == '\r')) ++i;
  auto starts = [&](std::string_view word) {
    if (sql.size() - i < word.size()) return false;
    return sqlite3_strnicmp(sql.data() + i, word.data(), static_cast<int>(word.size())) == 0;
  };
  return starts("SELECT") || starts("INSERT") || starts("UPDATE") || starts("DELETE") || starts("WITH") ||
         starts("REPLACE");
}

// Texts built with a growing list of placeholders would fill the cache
// with one-off statements; past this many the rest are finalized.
constexpr size_t kMaxCached = 256;

}  // namespace

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (!cacheable(sql)) return prepare(sql);
  if (auto it = cache_.find(sql); it != cache_.end()) {
    // Extracting the node takes the entry out of the cache and lets its key move into the
    // statement, and later back, without copying the text.
    auto node = cache_.extract(it);
    Statement st(node.mapped(), db_);
    st.home_ = this;
    st.key_ = std::move(node.key());
    return st;
  }
  QV_ASSIGN(Statement st, prepare(sql));
  st.home_ = this;
  st.key_ = std::string(sql);
  return st;
}

void Connection::give_back(sqlite3_stmt* s, std::string key) {
  // Resetting ends the statement's run, and clearing the bindings drops pointers to borrowed
  // values that may soon be gone.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (!db_ || cache_.size() >= kMaxCached) {
    sqlite3_finalize(s);
    return;
  }
  auto [it, added] = cache_.try_emplace(std::move(key), s);
  // Two statements for one text can be out at once; the first to return is kept and the second is
  // finalized here.
  if (!added) sqlite3_finalize(s);
}

void Connection::drop_cache() {
  for (auto& [text, s] : cache_) sqlite3_finalize(s);
  cache_.clear();
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::string Connection::errmsg() const { return db_ ? sqlite3_errmsg(db_) : "database closed"; }

std::string Connection::main_path() const {
  const char* p = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  return p ? p : "";
}

// Autocommit is also off inside a savepoint opened without BEGIN, so that counts as a transaction.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

// ---- Savepoint ----

Result<Savepoint> Savepoint::begin(Connection& c, const char* name) {
  QV_TRY(c.exec(std::string("SAVEPOINT ") + name));
  return Savepoint(c, name);
}

Savepoint::~Savepoint() { rollback(); }

// Releasing a nested savepoint folds its changes into the enclosing transaction; releasing an
// outermost one opened without BEGIN commits them.
Status Savepoint::commit() {
  if (done_) return {};
  done_ = true;
  return c_->exec(std::string("RELEASE ") + name_);
}

void Savepoint::rollback() {
  if (done_) return;
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so a RELEASE has to follow it.
  done_ = true;
  (void)c_->exec(std::string("ROLLBACK TO ") + name_);
  (void)c_->exec(std::string("RELEASE ") + name_);
}

}  // namespace sql

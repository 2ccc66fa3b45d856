// A small RAII layer over the SQLCipher C API: connections, prepared
// statements with bound values, and rows read by column name with strict
// storage types. Errors carry the database's own message text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

namespace sql {

using base::Err;
using base::Result;
using base::Status;

using Bytes = std::vector<uint8_t>;

enum class Type { Null, Integer, Real, Text, Blob };
const char* type_name(Type t);

// Error text for a single-row query that found nothing.
inline constexpr const char* kNoRows = "Query returned no rows";

struct Null {};
inline constexpr Null null{};

// A non-owning view of bytes to bind as a BLOB.
struct BlobRef {
  const void* data;
  size_t size;
};

class Statement;
class Connection;

// A view of the current row of a stepped statement.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}

  int column_count() const;
  std::string column_name(int i) const;
  Result<int> index_of(std::string_view name) const;  // "Invalid column name: x"
  Type type(int i) const;

  // By index.
  Result<int64_t> i64(int i) const;
  Result<std::optional<int64_t>> opt_i64(int i) const;
  Result<double> f64(int i) const;
  Result<std::string> text(int i) const;
  Result<std::optional<std::string>> opt_text(int i) const;
  Result<Bytes> blob(int i) const;
  Result<std::optional<Bytes>> opt_blob(int i) const;
  Result<bool> flag(int i) const;  // INTEGER, non-zero is true

  // By column name.
  Result<int64_t> i64(std::string_view name) const;
  Result<std::optional<int64_t>> opt_i64(std::string_view name) const;
  Result<std::string> text(std::string_view name) const;
  Result<std::optional<std::string>> opt_text(std::string_view name) const;
  Result<Bytes> blob(std::string_view name) const;
  Result<std::optional<Bytes>> opt_blob(std::string_view name) const;
  Result<bool> flag(std::string_view name) const;

  // Raw text of any non-NULL value (for dumps and diagnostics).
  std::optional<std::string> as_text(int i) const;

 private:
  Err type_error(int i) const;
  sqlite3_stmt* s_;
};

// Argument types whose bound text or bytes are the argument's own, not a
// temporary made from it by a conversion: only these are bound in place.
template <class T>
struct borrowable_value
    : std::bool_constant<std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                         std::is_same_v<T, std::string_view> || std::is_same_v<T, const char*> ||
                         std::is_same_v<T, char*> || std::is_same_v<T, BlobRef> || std::is_same_v<T, Bytes> ||
                         std::is_same_v<T, Null> || std::is_same_v<T, std::nullptr_t>> {};
template <class T>
struct borrowable_value<std::optional<T>> : borrowable_value<T> {};
template <std::size_t N>
struct borrowable_value<char[N]> : std::true_type {};
template <class T>
inline constexpr bool borrowable = borrowable_value<std::remove_cvref_t<T>>::value;

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* s, sqlite3* db) : s_(s), db_(db) {}
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // 1-based parameter index.
  Status bind(int i, int64_t v);
  Status bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Status bind(int i, uint32_t v) { return bind(i, static_cast<int64_t>(v)); }
  Status bind(int i, bool v) { return bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Status bind(int i, double v);
  Status bind(int i, std::string_view v);
  Status bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Status bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Status bind(int i, BlobRef v);
  Status bind(int i, const Bytes& v) { return bind(i, BlobRef{v.data(), v.size()}); }
  Status bind(int i, Null);
  Status bind(int i, std::nullptr_t) { return bind(i, null); }
  template <class T>
  Status bind(int i, const std::optional<T>& v) {
    if (!v) return bind(i, null);
    return bind(i, *v);
  }

  template <class... A>
  Status bind_all(const A&... args) {
    int i = 0;
    Status st;
    ((st.ok() ? (st = bind(++i, args), 0) : 0), ...);
    return st;
  }

  // Text and blobs bound from here on are read in place, not copied: for a
  // caller whose values outlive the statement's use (its last step and its
  // reset, or its release).
  void borrow_values() { borrowed_ = true; }

  // Steps once: true when a row is ready, false when done.
  Result<bool> step();
  Row row() const { return Row(s_); }
  Status reset();
  sqlite3_stmt* raw() const { return s_; }

 private:
  friend class Connection;
  Err last_error() const;
  void release();
  sqlite3_stmt* s_ = nullptr;
  sqlite3* db_ = nullptr;
  // Set when the statement came from its connection's cache: it goes back
  // there, reset and unbound, instead of being finalized.
  Connection* home_ = nullptr;
  std::string key_;
  bool borrowed_ = false;
};

class Connection {
 public:
  static constexpr int kDefaultFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

  // Opens with extended result codes and a 5000 ms busy timeout.
  static Result<Connection> open(const std::string& path, int flags = kDefaultFlags);

  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }
  void close();

  // Runs a batch of statements; the first failure ends it.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // Like prepare, but the compiled statement is kept by the connection and
  // handed out again for the same text (reset, bindings cleared), so the
  // statements every save or pull runs are parsed once per connection. A
  // statement in use is out of the cache: a nested use of the same text
  // compiles its own. Only plain reads and writes are kept. The statement
  // must not outlive the connection.
  Result<Statement> prepare_cached(std::string_view sql);
  size_t cached_statements() const { return cache_.size(); }

  // One statement with bound arguments; answers the number of changed rows.
  template <class... A>
  Result<int64_t> execute(std::string_view sql, const A&... args) {
    QV_ASSIGN(Statement st, prepare_cached(sql));
    // The arguments outlive the statement's use here.
    if constexpr ((borrowable<A> && ...)) st.borrow_values();
    QV_TRY(st.bind_all(args...));
    while (true) {
      QV_ASSIGN(bool more, st.step());
      if (!more) break;
    }
    return changes();
  }

  // First row of a query mapped by `fn(const Row&) -> Result<T>`; no row
  // gives kNoRows.
  template <class F, class... A>
  auto query_row(std::string_view sql, F&& fn, const A&... args)
      -> decltype(fn(std::declval<const Row&>())) {
    QV_ASSIGN(Statement st, prepare_cached(sql));
    // The arguments outlive the statement's use here.
    if constexpr ((borrowable<A> && ...)) st.borrow_values();
    QV_TRY(st.bind_all(args...));
    QV_ASSIGN(bool has, st.step());
    if (!has) return Err{kNoRows};
    return fn(st.row());
  }

  // Every row of a query mapped by fn.
  template <class T, class F, class... A>
  Result<std::vector<T>> query_all(std::string_view sql, F&& fn, const A&... args) {
    QV_ASSIGN(Statement st, prepare_cached(sql));
    // The arguments outlive the statement's use here.
    if constexpr ((borrowable<A> && ...)) st.borrow_values();
    QV_TRY(st.bind_all(args...));
    std::vector<T> out;
    while (true) {
      QV_ASSIGN(bool has, st.step());
      if (!has) break;
      QV_ASSIGN(T v, fn(st.row()));
      out.push_back(std::move(v));
    }
    return out;
  }

  int64_t changes() const;
  int64_t last_insert_rowid() const;
  std::string errmsg() const;
  // Path of the main database file ("" for in-memory).
  std::string main_path() const;
  bool in_transaction() const;

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  void give_back(sqlite3_stmt* s, std::string key);
  void drop_cache();

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
};

// A savepoint that rolls back unless committed.
class Savepoint {
 public:
  static Result<Savepoint> begin(Connection& c, const char* name = "qv_sp");
  Savepoint(Savepoint&& o) noexcept : c_(o.c_), name_(o.name_), done_(o.done_) { o.done_ = true; }
  Savepoint(const Savepoint&) = delete;
  ~Savepoint();
  Status commit();
  void rollback();

 private:
  Savepoint(Connection& c, const char* name) : c_(&c), name_(name) {}
  Connection* c_;
  const char* name_;
  bool done_ = false;
};

}  // namespace sql

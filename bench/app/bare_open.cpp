// bench_bare_open: the bare reference of the whole-process launch benchmark.
// A C program in all but name: the same SQLCipher (static) and OpenSSL key
// derivation as the journal, nothing else. It opens the file, keys it with
// the first line of standard input and prints the first column of each row
// of one query; with no arguments it only exits (the cost of a process).
//
//   bench_bare_open [DB 'SQL']
#include <sqlite3.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) return 0;
  char key[1024];
  if (!std::fgets(key, sizeof key, stdin)) key[0] = 0;
  key[std::strcspn(key, "\r\n")] = 0;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) return 2;
  if (key[0] && sqlite3_key_v2(db, "main", key, static_cast<int>(std::strlen(key))) != SQLITE_OK) return 2;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, argv[2], -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    return 2;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const unsigned char* v = sqlite3_column_text(st, 0);
    std::printf("%s\n", v ? reinterpret_cast<const char*>(v) : "NULL");
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rc == SQLITE_DONE ? 0 : 2;
}

// Shared libraries that only some commands need (the relay client's libcurl,
// the credential store's libsecret, libzip, the asset table's brotli decoder,
// the snapshots' zlib) are opened on their first use, not
// by the dynamic loader at start: a run that never needs one never pays for
// loading it. Each is reached through the one file behind its narrow
// interface, which takes its symbols from here.
#pragma once

#include <string>

#include "base/result.hpp"

namespace base::dynlib {

class Library {
 public:
  // The library by its soname, loaded once per process and never unloaded.
  // Error: "could not load SONAME (needed for WHAT): the loader's text".
  static Result<Library> open(const char* soname, const char* what);

  // Points `slot` at the symbol, or remembers it as missing.
  template <class Fn>
  void bind(Fn*& slot, const char* symbol) {
    slot = reinterpret_cast<Fn*>(find(symbol));
  }

  // Every bind found its symbol, else "SONAME has no SYMBOL (needed for WHAT)".
  Status status() const;

 private:
  Library(void* handle, const char* soname, const char* what) : handle_(handle), soname_(soname), what_(what) {}
  void* find(const char* symbol);

  void* handle_;
  const char* soname_;
  const char* what_;
  std::string missing_;
};

// Makes every later open of a soname that starts with `prefix` fail as if
// the library were not installed (tests of the failure's text); an empty
// prefix lifts every refusal.
void refuse_for_tests(const std::string& prefix);

}  // namespace base::dynlib

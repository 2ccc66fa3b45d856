#include "base/dynlib.hpp"

#include <dlfcn.h>

#include <mutex>
#include <set>
#include <string_view>

namespace base::dynlib {
namespace {

std::mutex g_mutex;
std::set<std::string>& refused() {
  static std::set<std::string> names;
  return names;
}

}  // namespace

Result<Library> Library::open(const char* soname, const char* what) {
  std::lock_guard lock(g_mutex);  // dlerror's text is per thread, but the refusals are shared
  const std::string prefix = std::string("could not load ") + soname + " (needed for " + what + "): ";
  for (const std::string& r : refused())
    if (std::string_view(soname).starts_with(r)) return Err{prefix + "refused for this test"};
  // RTLD_LOCAL: its symbols serve only the lookups below, never a later
  // library's (WebKit brings its own copies of some of the same names).
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return Err{prefix + (why ? why : "unknown error")};
  }
  return Library(handle, soname, what);
}

void* Library::find(const char* symbol) {
  void* p = ::dlsym(handle_, symbol);
  if (!p && missing_.empty()) missing_ = symbol;
  return p;
}

Status Library::status() const {
  if (missing_.empty()) return {};
  return Err{std::string(soname_) + " has no " + missing_ + " (needed for " + what_ + ")"};
}

void refuse_for_tests(const std::string& prefix) {
  std::lock_guard lock(g_mutex);
  if (prefix.empty())
    refused().clear();
  else
    refused().insert(prefix);
}

}  // namespace base::dynlib

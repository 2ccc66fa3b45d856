#include "base/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstdlib>

#include "base/dynlib.hpp"

namespace base::text {
namespace {

// ICU's C functions carry its version in their names (u_charType_72); the
// headers' own renaming gives the name the installed library exports.
#define QUORVEL_ICU_NAME_OF(name) #name
#define QUORVEL_ICU_NAME(name) QUORVEL_ICU_NAME_OF(name)

struct Icu {
  decltype(&::u_charType) char_type;
  decltype(&::u_hasBinaryProperty) has_binary_property;
  decltype(&::u_strFromUTF8WithSub) from_utf8;
  decltype(&::u_strToLower) to_lower;
  decltype(&::u_strToUTF8WithSub) to_utf8;
};

// Without ICU no text can be read: a library that cannot be opened ends the
// process, as a missing link would have at start, but only once text needs it.
const Icu& loaded_icu() {
  static const Icu loaded = [] {
    Icu api{};
    auto lib = dynlib::Library::open(QUORVEL_ICU_SONAME, "Unicode text");
    Status bound = lib.ok() ? Status{} : Status{lib.take_error()};
    if (lib.ok()) {
      lib->bind(api.char_type, QUORVEL_ICU_NAME(u_charType));
      lib->bind(api.has_binary_property, QUORVEL_ICU_NAME(u_hasBinaryProperty));
      lib->bind(api.from_utf8, QUORVEL_ICU_NAME(u_strFromUTF8WithSub));
      lib->bind(api.to_lower, QUORVEL_ICU_NAME(u_strToLower));
      lib->bind(api.to_utf8, QUORVEL_ICU_NAME(u_strToUTF8WithSub));
      bound = lib->status();
    }
    if (!bound.ok()) {
      std::fprintf(stderr, "%s\n", bound.error().c_str());
      std::abort();
    }
    return api;
  }();
  return loaded;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes of the sequence led by `lead`, and the allowed range of the second
// byte (the rest are 0x80..0xBF); 0 for a byte that cannot lead.
struct Lead {
  int length;
  unsigned char lo, hi;
};

Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    const Lead lead = lead_of(b);
    if (lead.length == 1) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (lead.length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a short run is one replacement.
    size_t n = 1;
    while (n < static_cast<size_t>(lead.length) && i + n < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[i + n]);
      const unsigned char lo = n == 1 ? lead.lo : 0x80;
      const unsigned char hi = n == 1 ? lead.hi : 0xBF;
      if (c < lo || c > hi) break;
      ++n;
    }
    if (n == static_cast<size_t>(lead.length)) {
      out.append(bytes.substr(i, n));
    } else {
      out += kReplacement;
    }
    i += n;
  }
  return out;
}

bool is_white_space(int32_t c) {
  // PropList.txt's White_Space, unchanged since Unicode 6.3.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  if (c <= 0x3000)
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
  return false;
}

bool is_blank(std::string_view utf8) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(utf8.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(utf8.data(), i, length, c);
    if (c < 0 || !is_white_space(c)) return false;
  }
  return true;
}

namespace {

// Bytes of the White_Space code point that `s` starts with, or 0.
int32_t white_space_prefix(std::string_view s) {
  if (s.empty()) return 0;  // U8_NEXT reads its first byte unchecked
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
  return c >= 0 && is_white_space(c) ? i : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view utf8) {
  while (const int32_t n = white_space_prefix(utf8)) utf8.remove_prefix(static_cast<size_t>(n));
  // Every White_Space code point takes at most three bytes; a valid one
  // ending the text is the one a backward read would find there.
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (size_t n = 1; n <= 3 && n <= utf8.size() && !trimmed; ++n)
      if (white_space_prefix(utf8.substr(utf8.size() - n)) == static_cast<int32_t>(n)) {
        utf8.remove_suffix(n);
        trimmed = true;
      }
  }
  return utf8;
}

int8_t char_type(int32_t c) { return loaded_icu().char_type(c); }

bool is_alphabetic(int32_t c) { return loaded_icu().has_binary_property(c, UCHAR_ALPHABETIC) != 0; }

std::string to_lower(std::string_view utf8) {
  const Icu& api = loaded_icu();
  // What icu::UnicodeString's fromUTF8, toLower(root) and toUTF8String do:
  // invalid input becomes U+FFFD, the root locale's full case mapping.
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // UTF-16 never takes more units than UTF-8 takes bytes.
  std::u16string wide(utf8.size() + 1, u'\0');
  api.from_utf8(wide.data(), static_cast<int32_t>(wide.size()), &units, utf8.data(), static_cast<int32_t>(utf8.size()),
                0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  std::u16string lower(static_cast<size_t>(units) + 16, u'\0');
  int32_t lowered = api.to_lower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), units, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    lower.assign(static_cast<size_t>(lowered), u'\0');
    lowered = api.to_lower(lower.data(), lowered, wide.data(), units, "", &status);
  }
  if (U_FAILURE(status)) return {};
  // A UTF-16 unit becomes at most three bytes.
  std::string out(static_cast<size_t>(lowered) * 3 + 1, '\0');
  int32_t bytes = 0;
  api.to_utf8(out.data(), static_cast<int32_t>(out.size()), &bytes, lower.data(), lowered, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(bytes));
  return out;
}

}  // namespace base::text

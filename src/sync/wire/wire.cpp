/*
 * Holds what the relay calls share: the wording of errors, URL and header handling, the reader of
 * the relay's error body, and the process-wide time limits. The limits are the only state, kept
 * behind one mutex and handed out as copies. The other functions keep nothing between calls.
 * Readers that meet unusable input answer none or false, leaving the caller to choose the error.
 */
#include "sync/wire/wire.hpp"

#include <cctype>
#include <mutex>

#include "base/json.hpp"
#include "sync_config/config.hpp"
#include "sync/strict_json.hpp"

inline namespace quorvel {
namespace sync::wire {
namespace {

// Guards g_tuning; both accessors below take it, and any new use of g_tuning must too.
std::mutex g_tuning_mu;
Tuning g_tuning;

// The casts matter: std::tolower has undefined behaviour for a negative char value, which bytes
// above 0x7f can have.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::string WireError::display() const {
  switch (kind) {
    case Kind::Transport:
      return "transport: " + text;
    case Kind::Relay:
      return "relay returned " + std::to_string(status) + " " + code + ": " + message;
    case Kind::RelayUnparseable:
      return "relay returned " + std::to_string(status) + " (unparseable body): " + text;
    case Kind::Malformed:
      return "malformed " + answer + ": " + text;
    case Kind::Throttled:
      return retry_after ? "relay throttled, retry after " + std::to_string(*retry_after) + "s"
                         : std::string("relay throttled");
  }
  // Reached only if `kind` holds a value outside the cases above, since each of them returns.
  return {};
}

std::string normalize_base_url(std::string_view relay_url) {
  while (!relay_url.empty() && relay_url.back() == '/') relay_url.remove_suffix(1);
  return std::string(relay_url);
}

// Only a whole number of seconds is read, so the date form of the header gives none. The first
// matching header decides, even when its value is unusable. " +30 " gives 30, and "++3" gives
// none.
std::optional<uint64_t> parse_retry_after(const std::vector<Header>& headers) {
  const Header* found = nullptr;
  for (const Header& h : headers) {
    if (ieq(h.name, "retry-after")) {
      found = &h;
      break;
    }
  }
  if (!found) return std::nullopt;
  std::string_view v = found->value;
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    // The whole value is checked before trimming, so a control or non-ASCII byte anywhere refuses
    // it, while tabs pass.
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
  }
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit of
    // 5 gives exactly UINT64_MAX and is taken, while 6 is refused.
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

// Works byte by byte, so a multi-byte character becomes several escapes: the UTF-8 bytes C3 A9
// give "%C3%A9". A '/' is escaped too, so encode single segments or values, not whole paths.
std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // std::isalnum follows the C locale and may accept bytes above 0x7f; the second test keeps
    // those escaped.
    if (std::isalnum(u) && u < 0x80) {
      out.push_back(c);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// Checks the 8-4-4-4-12 shape only: hyphens at those four positions and hex digits of either case
// elsewhere. Version and variant digits are not looked at.
bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool is_loopback_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  // The same host reading that accepted the stored relay URL.
  return config::is_loopback_host(config::url_host(url.substr(scheme_end + 3)));
}

// Expects {"error":{"code":"...","message":"..."}} with both members as strings, possibly empty;
// other members are ignored. Anything else gives none, which failed pairing calls turn into an
// unparseable error.
std::optional<std::pair<std::string, std::string>> read_error_envelope(std::string_view body) {
  auto doc = strict_json::read_document(body);
  if (!doc.ok()) return std::nullopt;
  const base::json& root = *doc;
  const auto e = root.find("error");
  if (e == root.end() || !e->is_object()) return std::nullopt;
  const auto c = e->find("code");
  const auto m = e->find("message");
  if (c == e->end() || m == e->end() || !c->is_string() || !m->is_string()) return std::nullopt;
  return std::make_pair(c->get<std::string>(), m->get<std::string>());
}

// Returns a copy, so the lock is not held while the caller uses the values. A later
// set_tuning_for_tests shows only in the next call to this function.
Tuning tuning() {
  std::lock_guard lock(g_tuning_mu);
  return g_tuning;
}

void set_tuning_for_tests(Tuning t) {
  std::lock_guard lock(g_tuning_mu);
  g_tuning = std::move(t);
}

// Negative durations count as zero and give "0s". 1500000000 ns gives "1.5s".
std::string format_seconds(std::chrono::nanoseconds d) {
  const int64_t ns = d.count() < 0 ? 0 : d.count();
  std::string out = std::to_string(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores the leading zeros lost in the number's text: 5 ms is 5000000, padded to "005000000"
    // and trimmed to "005", giving "0.005s". The remainder has at most nine digits, so the
    // subtraction cannot wrap.
    f.insert(0, 9 - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

}  // namespace sync::wire
}  // namespace quorvel

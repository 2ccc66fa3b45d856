/*
 * Turns bytes into checksummed text and back by regrouping bits, 8-bit bytes into 5-bit symbols in
 * encode and the reverse in decode. Both directions run polymod over the prefix, spread out by
 * hrp_expand, followed by the data symbols. A change in either helper therefore alters what is
 * written as well as what is accepted.
 */
#include "sync/bech32.hpp"

#include <cstdint>
#include <vector>

inline namespace quorvel {
namespace sync::bech32 {
namespace {

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The state is 30 bits wide, six symbols of five bits. Each step shifts one symbol out at the top,
// and each set bit of it folds one generator constant back in.
uint32_t polymod(const std::vector<uint8_t>& values) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    const uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// Lists the high three bits of each character, a zero, then the low five bits, so that the prefix
// is covered by the checksum too. "age" becomes 3 3 3 0 1 7 5.
std::vector<uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(c) & 31));
  return out;
}

}  // namespace

base::Result<std::string> encode(std::string_view hrp, ByteView data) {
  if (hrp.empty()) return base::err("empty human-readable part");
  for (char c : hrp) {
    // Upper case is refused because the symbols are written in lower case and decode rejects mixed
    // text.
    if (c < 33 || c > 126 || (c >= 'A' && c <= 'Z')) return base::err("invalid human-readable part");
  }
  std::vector<uint8_t> five;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    // Only the low `bits` bits of acc are still pending; older ones drop out at the top. The
    // single byte 0xff gives 31 here and leaves three bits, which the padding below turns into
    // 11100, or 28.
    while (bits >= 5) {
      bits -= 5;
      five.push_back(static_cast<uint8_t>((acc >> bits) & 31));
    }
  }
  if (bits > 0) five.push_back(static_cast<uint8_t>((acc << (5 - bits)) & 31));
  wipe(&acc, sizeof acc);

  std::vector<uint8_t> values = hrp_expand(hrp);
  values.insert(values.end(), five.begin(), five.end());
  // Six zeros hold the place of the checksum. The xor with 1 makes polymod over the finished text
  // come out as 1, which is what decode tests.
  values.insert(values.end(), 6, 0);
  const uint32_t mod = polymod(values) ^ 1;
  wipe(values.data(), values.size());

  std::string out(hrp);
  out.push_back('1');
  for (uint8_t v : five) out.push_back(kCharset[v]);
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  wipe(five.data(), five.size());
  return out;
}

base::Result<Decoded> decode(std::string_view text) {
  bool lower = false;
  bool upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return base::err("invalid character");
    lower |= (c >= 'a' && c <= 'z');
    upper |= (c >= 'A' && c <= 'Z');
  }
  if (lower && upper) return base::err("mixed case");
  // The last '1' separates, since a prefix may contain that character and the symbol alphabet does
  // not. Six checksum symbols must follow it.
  const std::size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0 || sep + 7 > text.size()) return base::err("invalid separator position");

  Decoded out;
  for (char c : text.substr(0, sep)) out.hrp.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  std::vector<uint8_t> values = hrp_expand(out.hrp);
  const std::size_t hrp_values = values.size();
  for (char c : text.substr(sep + 1)) {
    const char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    const char* pos = std::char_traits<char>::find(kCharset, 32, lc);
    if (pos == nullptr) {
      wipe(values.data(), values.size());
      return base::err("invalid data character");
    }
    values.push_back(static_cast<uint8_t>(pos - kCharset));
  }
  if (polymod(values) != 1) {
    wipe(values.data(), values.size());
    return base::err("invalid checksum");
  }
  uint32_t acc = 0;
  int bits = 0;
  bool bad_padding = false;
  // Stops before the six checksum symbols, which carry no data.
  for (std::size_t i = hrp_values; i + 6 < values.size(); ++i) {
    acc = (acc << 5) | values[i];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be fewer than one symbol and all zero. Two symbols give a byte and two
  // spare bits; three would leave seven, so the third is surplus and the text is refused.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) bad_padding = true;
  wipe(&acc, sizeof acc);
  wipe(values.data(), values.size());
  if (bad_padding) return base::err("invalid padding");
  return out;
}

}  // namespace sync::bech32
}  // namespace quorvel

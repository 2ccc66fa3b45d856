// Bech32 (BIP-173, not bech32m) without the 90-character limit: the text
// form of age recipients ("age1...") and identities ("AGE-SECRET-KEY-1...").
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sync/secret.hpp"

inline namespace quorvel {
namespace sync::bech32 {

// Lower-case text of `data` under the human-readable part `hrp`.
base::Result<std::string> encode(std::string_view hrp, ByteView data);

struct Decoded {
  std::string hrp;  // lower case
  SecretBytes data;
};

// Accepts all-lower or all-upper text; checks the checksum and the padding.
base::Result<Decoded> decode(std::string_view text);

}  // namespace sync::bech32
}  // namespace quorvel

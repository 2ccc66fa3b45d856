// The fixed HKDF info labels and the pairing prefix of the sync formats.
// Every device of an account must use these exact bytes: never change them
// once data exists.
#pragma once

#include <string_view>

inline namespace quorvel {
namespace sync::labels {

inline constexpr std::string_view kUserSign = "quorvel-user-sign-v1";
inline constexpr std::string_view kUserKex = "quorvel-user-kex-v1";
inline constexpr std::string_view kUserContent = "quorvel-content-master-v1";
inline constexpr std::string_view kUserMeta = "quorvel-meta-key-v1";
inline constexpr std::string_view kEpochContent = "quorvel-epoch-content-master-v1";
inline constexpr std::string_view kEpochMeta = "quorvel-epoch-meta-key-v1";
inline constexpr std::string_view kEpochUserSign = "quorvel-epoch-user-sign-v1";
inline constexpr std::string_view kRecovery = "quorvel-recovery-kex-v1";
inline constexpr std::string_view kPerOp = "quorvel-op-v1";
inline constexpr std::string_view kPairing = "quorvel-pair-v1\n";
// HKDF info of the key that checks a pairing's wrapped bundle.
inline constexpr std::string_view kPairMac = "quorvel-pair-mac-v1";
// HKDF info of the key with which a joining device vouches for its
// ephemeral key to the existing device.
inline constexpr std::string_view kPairJoiner = "quorvel-pair-joiner-v1";

static_assert(kUserSign.size() == 20 && kUserKex.size() == 19 && kUserContent.size() == 25 &&
              kUserMeta.size() == 19);
static_assert(kEpochContent.size() == 31 && kEpochMeta.size() == 25 && kEpochUserSign.size() == 26);
static_assert(kRecovery.size() == 23 && kPerOp.size() == 13 && kPairing.size() == 16);

}  // namespace sync::labels
}  // namespace quorvel

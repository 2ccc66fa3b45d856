// The codes a failure carries beside its text (base::Err::code), so the page
// tells failures apart without reading their wording. The text a user reads
// stays what it always was; only the code is matched. Raised where the
// failure is made; quorvel-page-commands prints kLocal and kRelay as the
// page's union types, so a code the page names that is not here fails its
// type check.
#pragma once

#include <string_view>

namespace base::code {

// ---- raised on this device ----
// a local write or read whose id names no row
inline constexpr char kPageNotFound[] = "page_not_found";
inline constexpr char kPinNotFound[] = "pin_not_found";
inline constexpr char kLineageNotFound[] = "lineage_not_found";
inline constexpr char kLineNotFound[] = "line_not_found";
inline constexpr char kBlockNotFound[] = "block_not_found";
inline constexpr char kBlockItemNotFound[] = "block_item_not_found";
// the lock
inline constexpr char kWrongPassphrase[] = "wrong_passphrase";
inline constexpr char kLocked[] = "locked";
inline constexpr char kKeyNotKept[] = "key_not_kept";  // encrypted, but the keyring did not keep the key
// exports and backups
inline constexpr char kCancelled[] = "cancelled";  // the user closed the file dialog
inline constexpr char kFolderNotEmpty[] = "folder_not_empty";
inline constexpr char kNotAFolder[] = "not_a_folder";
inline constexpr char kExportPathRefused[] = "export_path_refused";
// an attachment that could not be opened; its text is for the user
inline constexpr char kAttachmentOpenFailed[] = "attachment_open_failed";
// sync set-up and pairing
inline constexpr char kInvalidPhrase[] = "invalid_phrase";
inline constexpr char kBadRelayUrl[] = "bad_relay_url";
inline constexpr char kRelayUrlUnset[] = "relay_url_unset";
inline constexpr char kDeviceNotConfigured[] = "device_not_configured";
inline constexpr char kRelayUnreachable[] = "relay_unreachable";  // no answer, or a health check refused
inline constexpr char kRelayTimedOut[] = "relay_timed_out";
inline constexpr char kRelayUnreadable[] = "relay_unreadable";  // an answer without a refusal the client reads
inline constexpr char kNotAPairingCode[] = "not_a_pairing_code";
inline constexpr char kBadUserId[] = "bad_user_id";
inline constexpr char kBadPairToken[] = "bad_pair_token";
inline constexpr char kBadPairSecret[] = "bad_pair_secret";
inline constexpr char kPairingNotStarted[] = "pairing_not_started";
inline constexpr char kPairingCheckFailed[] = "pairing_check_failed";
inline constexpr char kPairTimedOut[] = "pair_timed_out";      // the other device never joined
inline constexpr char kKeysNeverSent[] = "keys_never_sent";    // the other device never sent the keys
inline constexpr char kPairNeverReady[] = "pair_never_ready";  // the relay never finished the pairing
// the trail commands: their text is the code
inline constexpr char kLineageNameTaken[] = "lineage_name_taken";
inline constexpr char kLineageNameEmpty[] = "lineage_name_empty";
inline constexpr char kParentNotFound[] = "parent_not_found";
inline constexpr char kTargetNotFound[] = "target_not_found";
inline constexpr char kCannotSelfParent[] = "cannot_self_parent";
inline constexpr char kCannotMoveUnderDescendant[] = "cannot_move_under_descendant";
inline constexpr char kCannotFoldIntoSelf[] = "cannot_fold_into_self";
inline constexpr char kCannotFoldIntoDescendant[] = "cannot_fold_into_descendant";
inline constexpr char kCannotFoldDiscreteIntoContinuous[] = "cannot_fold_discrete_into_continuous";
inline constexpr char kCannotFoldContinuousIntoContinuous[] = "cannot_fold_continuous_into_continuous";

inline constexpr std::string_view kLocal[] = {
    kPageNotFound, kPinNotFound, kLineageNotFound, kLineNotFound, kBlockNotFound,
    kBlockItemNotFound, kWrongPassphrase, kLocked, kKeyNotKept, kCancelled, kFolderNotEmpty,
    kNotAFolder, kExportPathRefused, kAttachmentOpenFailed, kInvalidPhrase, kBadRelayUrl,
    kRelayUrlUnset, kDeviceNotConfigured, kRelayUnreachable, kRelayTimedOut, kRelayUnreadable,
    kNotAPairingCode, kBadUserId, kBadPairToken, kBadPairSecret, kPairingNotStarted,
    kPairingCheckFailed, kPairTimedOut, kKeysNeverSent, kPairNeverReady, kLineageNameTaken,
    kLineageNameEmpty, kParentNotFound, kTargetNotFound, kCannotSelfParent,
    kCannotMoveUnderDescendant, kCannotFoldIntoSelf, kCannotFoldIntoDescendant,
    kCannotFoldDiscreteIntoContinuous, kCannotFoldContinuousIntoContinuous,
};

// ---- the relay's refusal codes the page tells apart ----
// Passed on as the relay sent them; the relay may send others.
inline constexpr std::string_view kRelay[] = {
    "pubkey_mismatch",      "user_not_found",           "user_sign_pub_already_registered",
    "relay_already_claimed", "device_limit_reached",    "pair_token_consumed",
    "pair_token_unknown",   "pair_token_expired",       "pair_token_state_invalid",
    "rate_limited",         "quota_exceeded",           "body_too_large",
    "storage_cap_exceeded", "storage_full",             "email_unavailable",
    "bad_password",         "bad_email",                "mail_failed",
};

}  // namespace base::code

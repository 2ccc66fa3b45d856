// Validation of the two passphrase forms: the hint to show and whether the
// form may be submitted. Lengths count characters, not UTF-16 units.

export const PASSPHRASE_MIN = 8;
export const HINT_SHORT = 'at least 8 characters';
export const HINT_MISMATCH = 'passphrases do not match';
export const HINT_SAME = 'that is already the passphrase';

// What the set-up form says of the credential store before it is asked, and
// what it says once the journal is encrypted.
export const KEYRING_NOTE =
  'the passphrase is kept in the system keyring, so the next launch opens without typing it. your desktop may ask to allow that; if it is refused, each launch asks for the passphrase.';
// The keyring answers in its own time (the desktop may ask the user first):
// the form says what it knows, then how the keeping ended.
export const ENCRYPTED_KEEPING = 'your writing is encrypted. the passphrase is being handed to the system keyring; your desktop may ask to allow that.';
export const ENCRYPTED = 'your writing is encrypted. this device keeps the passphrase in the system keyring.';
export const ENCRYPTED_KEY_NOT_KEPT = 'your writing is encrypted. the passphrase could not be kept on this device, so each launch asks for it.';

// The confirmation for keyring_outcome's answer; null while it is not settled.
export function keptText(outcome: unknown): string | null {
  if (outcome === 'kept') return ENCRYPTED;
  if (outcome === 'not kept') return ENCRYPTED_KEY_NOT_KEPT;
  return null;
}

export const chars = (s: string): number => [...s].length;

export interface FormCheck {
  valid: boolean;
  hint: string | null;
}

export function checkSetup(passphrase: string, confirm: string): { short: boolean; mismatch: boolean; valid: boolean } {
  const n = chars(passphrase);
  return {
    short: n >= 1 && n < PASSPHRASE_MIN,
    mismatch: confirm !== '' && confirm !== passphrase,
    valid: n >= PASSPHRASE_MIN && passphrase === confirm,
  };
}

export function checkChange(mode: 'change' | 'off', current: string, next: string, confirm: string): FormCheck {
  if (mode === 'off') return { valid: current !== '', hint: null };
  if (next !== '' && chars(next) < PASSPHRASE_MIN) return { valid: false, hint: HINT_SHORT };
  if (confirm !== '' && confirm !== next) return { valid: false, hint: HINT_MISMATCH };
  if (current !== '' && next !== '' && current === next) return { valid: false, hint: HINT_SAME };
  return { valid: current !== '' && chars(next) >= PASSPHRASE_MIN && next === confirm, hint: null };
}

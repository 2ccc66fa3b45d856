// The lock screens' texts. Only a journal that syncs can have had its
// passphrase changed on another device; one that does not is told no story
// of devices it does not have.
export const WRONG_PASSPHRASE = 'wrong passphrase.';
export const WRONG_PASSPHRASE_SYNCED =
  'wrong passphrase. if it was changed on another device, the one before it still opens this one until it syncs.';

export const wrongPassphraseText = (syncs: boolean): string => (syncs ? WRONG_PASSPHRASE_SYNCED : WRONG_PASSPHRASE);

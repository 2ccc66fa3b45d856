export const WRONG_PASSPHRASE =
  'wrong passphrase. if it was changed on another device, the one before it still opens this one until it syncs.';

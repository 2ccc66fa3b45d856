// Whether this journal syncs with other devices, as its sync status last
// said, kept by the page itself: a locked journal answers no status, and its
// lock screen still speaks only of devices the user has.
const SYNCS_KEY = 'quorvel:syncs';

export function rememberSyncs(on: boolean): void {
  try {
    localStorage.setItem(SYNCS_KEY, on ? '1' : '0');
  } catch {
    // without storage the lock screen speaks of one device
  }
}

export function rememberedSyncs(): boolean {
  try {
    return localStorage.getItem(SYNCS_KEY) === '1';
  } catch {
    return false;
  }
}

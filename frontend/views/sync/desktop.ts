// The desktop settings' part of the shared set-up and pairing flow: its
// texts for each failure and its wait for the other device.
import type { FlowScreen } from './flow.svelte';
import { announceSyncJoined } from './joined';
import { completeError, connectErrorText, joinError, PHRASE_LENGTH_TEXT, typedPhrase, type PairCommand } from './logic';
import { waitForJoiner } from './waiting';

export const PHRASE_EMPTY_TEXT = 'could not make a phrase. try again.';

export function desktopPairingText(error: unknown, command: PairCommand): string {
  if (command === 'join') return joinError(error).text;
  if (command === 'complete') return completeError(error).text;
  return String(error);
}

export function desktopScreen(statusFailed: (error: unknown) => void): FlowScreen {
  return {
    refreshPage: announceSyncJoined,
    readPhrase: typedPhrase,
    phraseLengthText: PHRASE_LENGTH_TEXT,
    phraseFailedText: (e) => (e === undefined ? PHRASE_EMPTY_TEXT : String(e)),
    connectErrorText,
    turnOnErrorText: (e) => String(e),
    pairingErrorText: desktopPairingText,
    waitForCode: async (fetch, left) => {
      const out = await waitForJoiner({ fetch, cancelled: left });
      return out.kind === 'cancelled' ? { kind: 'left' } : out;
    },
    listDevices: false,
    statusFailed,
    waitForPull: true,
  };
}

import { describe, expect, it } from 'vitest';
import { chooseScreen, mayDrainActions, startupStatus, type ScreenFields } from './screen';

const failed = { message: 'file is not a database', db_path: '/d/vurorov.db', needs_passphrase: false };
const needsKey = { ...failed, needs_passphrase: true };
const base: ScreenFields = { startupFailure: null, onboarded: true, locked: false, phoneLayout: false, space: 'page' };

describe('screen choice', () => {
  it.each<[string, Partial<ScreenFields>, string]>([
    ['a failed start-up wins over everything', { startupFailure: failed, onboarded: false, locked: true, phoneLayout: true }, 'failure'],
    ['a file waiting for its passphrase shows the launch lock', { startupFailure: needsKey, onboarded: false, locked: true }, 'launch-lock'],
    ['nothing while onboarding is not read yet', { onboarded: null, locked: true }, 'none'],
    ['onboarding before the idle or launch lock', { onboarded: false, locked: true }, 'onboarding'],
    ['the lock before the layouts', { locked: true, phoneLayout: true }, 'lock'],
    ['the phone layout before the spaces', { phoneLayout: true, space: 'memory' }, 'phone'],
    ['the page space', {}, 'page'],
    ['the memory space', { space: 'memory' }, 'memory'],
  ])('%s', (_name, fields, want) => {
    expect(chooseScreen({ ...base, ...fields })).toBe(want);
  });

  it('derives the start-up status from the failure', () => {
    expect(startupStatus(null)).toBeNull();
    expect(startupStatus(needsKey)).toBe('locked');
    expect(startupStatus(failed)).toBe('failed');
  });

  it.each<[string, Partial<ScreenFields>, boolean]>([
    ['open journal', {}, true],
    ['locked', { locked: true }, false],
    ['waiting for its passphrase', { startupFailure: needsKey }, false],
    ['failed to open', { startupFailure: failed }, false],
  ])('drains launch actions only into an open journal: %s', (_n, f, want) => {
    expect(mayDrainActions({ ...base, ...f })).toBe(want);
  });
});

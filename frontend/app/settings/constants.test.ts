import { describe, expect, it } from 'vitest';
import { backupLine, lockLabel, uiSizeOf } from './constants';
import { codedFailure } from '../../shell/testing';

describe('settings texts', () => {
  it.each<[unknown, string | null]>([
    [codedFailure('backup cancelled', 'cancelled'), null],
    ['backup cancelled', 'backup failed — backup cancelled'],
    ['backup failed: disk I/O error', 'backup failed — backup failed: disk I/O error'],
    ['save dialog: no display', 'backup failed — save dialog: no display'],
    ['', 'backup failed — '],
  ])('a backup failing with %j shows %j', (e, want) => expect(backupLine(e)).toBe(want));

  it('shows the lock choice, "never" for any other value', () => {
    expect(lockLabel(15)).toBe('15m');
    expect(lockLabel(7)).toBe('never');
  });

  it('shows only the three interface sizes', () => {
    expect(uiSizeOf('1.125')).toBe('1.125');
    expect(uiSizeOf('1.5')).toBeNull();
    expect(uiSizeOf(null)).toBeNull();
  });
});

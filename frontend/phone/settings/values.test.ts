import { describe, expect, it } from 'vitest';
import { choiceLabel, exportNote, formOffered, formReadiness, FONTS, nearestSize, settingsGroups, timeoutOf, TONES, type LockForm } from './values';

describe('the size shown', () => {
  it.each([
    [14, 'small'],
    [15, 'small'], // 14 and 16 equally near: the first wins
    [17, 'medium'],
    [19, 'large'],
    [24, 'larger'],
    [8, 'small'],
    ['18', 'large'],
    ['', 'medium'],
    ['big', 'medium'],
    [NaN, 'medium'],
    [null, 'medium'],
  ])('%s shows %s', (size, label) => {
    expect(nearestSize(size).label).toBe(label);
  });
});

describe('the list', () => {
  it('shows each value, and a stored value no choice matches as itself', () => {
    const groups = settingsGroups({ tone: 'dusk', fontFamily: 'dm-mono', fontSize: 17, lockOn: true, syncWord: null });
    const rows = Object.fromEntries(groups.flatMap((g) => g.rows.map((r) => [r.id, r.value])));
    expect(groups.map((g) => g.eyebrow)).toEqual(['page', 'data', 'lock', 'sync', 'app']);
    expect(rows).toEqual({ tone: 'dusk', font: 'mono', size: 'medium', writing: '', data: '', lock: 'on', sync: '', labs: '', about: '' });
    expect(choiceLabel(TONES, 'cream')).toBe('cream');
    expect(choiceLabel(FONTS, 'system-serif')).toBe('system');
  });
});

describe('the export note', () => {
  it.each([
    [{ kind: 'none' as const }, ''],
    [{ kind: 'working' as const }, 'packing every page…'],
    [{ kind: 'done' as const, pages: 1 }, '1 page packed into one zip.'],
    [{ kind: 'done' as const, pages: 12 }, '12 pages packed into one zip.'],
    [{ kind: 'failed' as const }, 'the export stopped before the zip was ready. try again.'],
  ])('%o', (status, note) => expect(exportNote(status)).toBe(note));
});

describe('the lock timeout as stored', () => {
  it.each([
    [null, 0],
    ['15', 15],
    [' 30 ', 30],
    ['5.5', 0],
    ['-5', 0],
    ['soon', 0],
  ])('%s is %i', (stored, minutes) => expect(timeoutOf(stored)).toBe(minutes));
});

describe('lock forms', () => {
  const v = (current: string, next: string, again: string) => ({ current, next, again });
  const emoji8 = '🔒🌙🌿🐚🍂🦉🪶🕰';
  it.each([
    ['setup', v('', '', ''), false, ''],
    ['setup', v('', 'seven77', 'seven77'), false, 'at least 8 characters'],
    ['setup', v('', 'eight888', 'eight88'), false, 'the two do not match'],
    ['setup', v('', 'eight888', 'eight888'), true, ''],
    // eight emoji are eight characters though sixteen UTF-16 units
    ['setup', v('', emoji8, emoji8), true, ''],
    ['setup', v('', '🔒🌙🌿🐚🍂🦉🪶', '🔒🌙🌿🐚🍂🦉🪶'), false, 'at least 8 characters'],
    ['change', v('', 'eight888', 'eight888'), false, ''],
    ['change', v('old', 'short', 'short'), false, 'at least 8 characters'],
    ['change', v('old', 'eight888', 'eight888'), true, ''],
    ['off', v('', '', ''), false, ''],
    ['off', v('old', '', ''), true, ''],
  ] as [LockForm, ReturnType<typeof v>, boolean, string][])('%s %o', (form, values, ready, hint) => {
    expect(formReadiness(form, values)).toEqual({ ready, hint });
  });

  it('are offered by the lock state', () => {
    expect([formOffered('setup', false), formOffered('change', false), formOffered('off', false)]).toEqual([true, false, false]);
    expect([formOffered('setup', true), formOffered('change', true), formOffered('off', true)]).toEqual([false, true, true]);
  });
});

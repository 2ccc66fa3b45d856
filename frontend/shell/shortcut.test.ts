import { describe, expect, it } from 'vitest';
import { captureShortcut, shortcutLabel, SHORTCUT_NO_KEY, SHORTCUT_NO_MODIFIER, type KeyPress } from './shortcut';

const press = (key: string, code: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  code,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe('shortcut capture', () => {
  it.each<[string, KeyPress, unknown]>([
    ['Shift alone waits', press('Shift', 'ShiftLeft', { shiftKey: true }), { kind: 'wait' }],
    ['Control alone waits', press('Control', 'ControlLeft', { ctrlKey: true }), { kind: 'wait' }],
    ['AltGraph alone waits', press('AltGraph', 'AltRight'), { kind: 'wait' }],
    ['Escape stops', press('Escape', 'Escape'), { kind: 'cancel' }],
    ['Shift+A is refused', press('A', 'KeyA', { shiftKey: true }), { kind: 'refuse', message: SHORTCUT_NO_MODIFIER }],
    ['A alone is refused', press('a', 'KeyA'), { kind: 'refuse', message: SHORTCUT_NO_MODIFIER }],
    ['Ctrl+Shift+A', press('A', 'KeyA', { ctrlKey: true, shiftKey: true }), { kind: 'accel', accel: 'ctrl+shift+a' }],
    ['all four in order', press('w', 'KeyW', { metaKey: true, ctrlKey: true, altKey: true, shiftKey: true }), { kind: 'accel', accel: 'super+ctrl+alt+shift+w' }],
    ['Super+Shift+W', press('W', 'KeyW', { metaKey: true, shiftKey: true }), { kind: 'accel', accel: 'super+shift+w' }],
    ['digits by their code', press('!', 'Digit1', { ctrlKey: true, shiftKey: true }), { kind: 'accel', accel: 'ctrl+shift+1' }],
    ['F-keys', press('F5', 'F5', { altKey: true }), { kind: 'accel', accel: 'alt+f5' }],
    ['F24', press('F24', 'F24', { ctrlKey: true }), { kind: 'accel', accel: 'ctrl+f24' }],
    ['space', press(' ', 'Space', { ctrlKey: true }), { kind: 'accel', accel: 'ctrl+space' }],
    ['enter', press('Enter', 'Enter', { altKey: true }), { kind: 'accel', accel: 'alt+enter' }],
    ['tab', press('Tab', 'Tab', { ctrlKey: true }), { kind: 'accel', accel: 'ctrl+tab' }],
    ['punctuation by code', press('?', 'Slash', { ctrlKey: true, shiftKey: true }), { kind: 'accel', accel: 'ctrl+shift+/' }],
    ['backquote', press('`', 'Backquote', { metaKey: true }), { kind: 'accel', accel: 'super+`' }],
    ['brackets and backslash', press('\\', 'Backslash', { ctrlKey: true }), { kind: 'accel', accel: 'ctrl+\\' }],
    ['a letter of another layout by its text', press('é', 'IntlRo', { ctrlKey: true }), { kind: 'accel', accel: 'ctrl+é' }],
    ['arrows cannot be shortcuts', press('ArrowUp', 'ArrowUp', { ctrlKey: true }), { kind: 'refuse', message: SHORTCUT_NO_KEY }],
  ])('%s', (_n, e, want) => expect(captureShortcut(e)).toEqual(want));

  it('labels the shortcut with blanks', () => {
    expect(shortcutLabel('super+shift+w', false)).toBe('super shift w');
    expect(shortcutLabel('off', false)).toBe('off');
    expect(shortcutLabel('ctrl+a', true)).toBe('…');
  });
});

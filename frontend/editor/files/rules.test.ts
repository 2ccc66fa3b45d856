import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ChipClicks } from './click';
import { codedFailure } from '../../shell/testing';
import {
  READ_ONLY_DROP,
  capRefusal,
  dropPlan,
  fileUrlsFromDrag,
  imageFileName,
  isImageFile,
  openFailureText,
  readStoredAttachment,
  shouldLookUpAgain,
  sizeText,
} from './rules';

describe('image files and names', () => {
  it.each([
    ['scan', 'image/png', true, 'scan.png'],
    ['photo.JPG', '', true, 'photo.JPG'],
    ['', 'image/jpeg', true, 'pasted image.jpg'],
    ['  x.webp ', 'IMAGE/WEBP', true, 'x.webp'],
    ['report.pdf', 'application/pdf', false, 'report.pdf'],
    ['.png', '', false, '.png'],
    ['diagram.svg', 'image/svg+xml', true, 'diagram.svg'],
    ['shot.bmp', 'image/bmp', false, 'shot.bmp'],
  ])('%j of type %j: image %s, stored as %j', (name, type, image, stored) => {
    expect(isImageFile({ name, type })).toBe(image);
    expect(imageFileName(name, type)).toBe(stored);
  });
});

describe('drop plan', () => {
  const f = (name: string, type = '') => ({ name, type });
  it('keeps drop order and kinds', () => {
    expect(dropPlan([f('a.png', 'image/png'), f('report.pdf', 'application/pdf'), f('  ')], false)).toEqual({
      items: [
        { kind: 'image', name: 'a.png', file: f('a.png', 'image/png') },
        { kind: 'file', name: 'report.pdf', file: f('report.pdf', 'application/pdf') },
        { kind: 'file', name: 'dropped file', file: f('  ') },
      ],
    });
  });
  it('refuses on a read-only page and ignores an empty drop', () => {
    expect(dropPlan([f('a.png')], true)).toEqual({ refusal: READ_ONLY_DROP });
    expect(dropPlan([], false)).toBeNull();
  });
});

describe('file URLs in drag text', () => {
  it.each([
    ['uri list with comments', { 'text/uri-list': '# comment\r\nfile:///home/u/a%20b.txt\nhttp://x/y\n\nFILE:///tmp/c' }, ['/home/u/a b.txt', '/tmp/c']],
    ['plain text when no list', { 'text/plain': 'file:///tmp/x.png' }, ['/tmp/x.png']],
    ['distinct URLs from html', { 'text/html': '<a href="file:///tmp/a?x=1&amp;y=2">a</a><img src="file:///tmp/a?x=1&amp;y=2">' }, ['/tmp/a']],
    ['no file URLs', { 'text/plain': 'javascript:alert(1)' }, []],
  ])('%s', (_n, data, paths) => {
    expect(fileUrlsFromDrag((t) => (data as Record<string, string>)[t] ?? '')).toEqual(paths);
  });
});

describe('size cap before reading', () => {
  it.each([
    [0, null],
    [104857600, null],
    [104857601, 'file is 104857601 bytes; v0.4 caps attachments at 104857600'],
    [419430400, 'file is 419430400 bytes; v0.4 caps attachments at 104857600'],
  ])('%i bytes', (n, text) => {
    expect(capRefusal(n)).toBe(text);
  });
});

describe('size text', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1572864, '1.5 MB'],
    [1024 ** 3 * 2.5, '2.50 GB'],
  ])('%i → %s', (n, text) => {
    expect(sizeText(n)).toBe(text);
  });
});

describe('open failures', () => {
  it.each([
    [codedFailure('file not on this device', 'attachment_open_failed'), 'file not on this device'],
    [codedFailure("could not reach this app's own storage ", 'attachment_open_failed'), "could not reach this app's own storage"],
    ['file not on this device', 'could not open this file — the original may be missing or unreadable.'],
    ['', 'could not open this file — the original may be missing or unreadable.'],
    [codedFailure('EACCES', 'cancelled'), 'could not open this file — the original may be missing or unreadable.'],
  ])('%j', (msg, shown) => {
    expect(openFailureText(msg)).toBe(shown);
  });
});

describe('image lookups after fetch or pull', () => {
  const h = 'a'.repeat(64);
  it.each([
    [{ kind: 'image', blobHash: h, drawn: false, failedHash: null }, true],
    [{ kind: 'image', blobHash: h, drawn: true, failedHash: null }, false],
    [{ kind: 'image', blobHash: h, drawn: false, failedHash: h }, false],
    [{ kind: 'file', blobHash: h, drawn: false, failedHash: null }, false],
    [{ kind: 'image', blobHash: null, drawn: false, failedHash: null }, false],
  ])('%j → %s', (v, again) => {
    expect(shouldLookUpAgain(v)).toBe(again);
  });
});

describe('stored attachment answers', () => {
  it.each([
    [{ blob_hash: 'a'.repeat(64), filename: 'x', size_bytes: 3, sync: true }, true],
    [{ blob_hash: '../../x' }, false],
    [{ blob_hash: 'A'.repeat(64) }, false],
    [null, false],
  ])('%j', (v, ok) => {
    expect(readStoredAttachment(v) !== null).toBe(ok);
  });
});

describe('chip clicks', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  it('previews 250 ms after a click; a double click expands without a preview', () => {
    const seen: string[] = [];
    const c = new ChipClicks(
      () => seen.push('preview'),
      () => seen.push('expand'),
    );
    c.click();
    vi.advanceTimersByTime(249);
    expect(seen).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(seen).toEqual(['preview']);
    c.click();
    vi.advanceTimersByTime(120);
    c.click();
    c.doubleClick();
    vi.advanceTimersByTime(1000);
    expect(seen).toEqual(['preview', 'expand']);
  });
});

import { describe, expect, it } from 'vitest';
import { exportFileName, fileLink, folderSlug, isWindowsDevice, safeFileName } from './names';

const utf8 = (s: string) => new TextEncoder().encode(s).length;

describe('export names', () => {
  it.each([
    { name: '日本語', slug: '日本語' },
    { name: 'Work / Life', slug: 'work-life' },
    { name: 'Café Crème', slug: 'café-crème' },
    { name: 'Cafe\u0301', slug: 'café' }, // decomposed, as macOS stores it
    { name: 'Ελληνικά Σημειώσεις', slug: 'ελληνικά-σημειώσεις' },
    { name: 'हिन्दी नोट्स', slug: 'हिन्दी-नोट्स' }, // the vowel signs are marks
    { name: 'Заметки 2024', slug: 'заметки-2024' },
    { name: '📓 notes?', slug: 'notes' },
    { name: 'a--b', slug: 'a--b' },
    { name: '!!!', slug: '' },
    { name: '日'.repeat(70), slug: '日'.repeat(60) },
  ])('the folder of "$name" is "$slug"', ({ name, slug }) => {
    expect(folderSlug(name)).toBe(slug);
  });

  it.each([
    { name: '報告 (v2).pdf', file: '報告 (v2).pdf' },
    { name: 'notes.txt', file: 'notes.txt' },
    { name: 'a/b\\c:d*?"<>|.txt', file: 'a-b-c-d-.txt' },
    { name: 'tab\there\u0000nul\u007f.md', file: 'tab-here-nul-.md' },
    { name: '.hidden', file: 'hidden' },
    { name: '  trailing dots. . ', file: 'trailing dots' },
    { name: 'CON.txt', file: 'CON_.txt' },
    { name: 'nul', file: 'nul_' },
    { name: 'con.tar.gz', file: 'con_.tar.gz' },
    { name: 'Lpt¹ .log', file: 'Lpt¹_.log' },
    { name: 'console.txt', file: 'console.txt' },
    { name: '', file: 'file' },
    { name: '...', file: 'file' },
    { name: null, file: 'file' },
  ])('the file "$name" is named "$file"', ({ name, file }) => {
    expect(safeFileName(name, 'file')).toBe(file);
  });

  it('a long name is cut between characters to fit, keeping its extension', () => {
    const cut = safeFileName('長'.repeat(100) + '.pdf', 'file');
    expect(cut).toBe('長'.repeat(65) + '.pdf');
    expect(utf8(cut)).toBeLessThanOrEqual(200);
    const emoji = safeFileName('😀'.repeat(80), 'file');
    expect(emoji).toBe('😀'.repeat(50));
    expect(safeFileName('x'.repeat(5000), 'file')).toHaveLength(200);
  });

  it('device names are told apart', () => {
    expect(['CON', 'prn', 'Aux', 'NUL.txt', 'com1', 'COM9', 'lpt3', 'com²'].map(isWindowsDevice)).toEqual(Array(8).fill(true));
    expect(['CONS', 'com', 'com10', 'lpt', 'nul-file', 'auxiliary'].map(isWindowsDevice)).toEqual(Array(6).fill(false));
  });

  it('a file attachment keeps its hash prefix and links from any depth', () => {
    const name = exportFileName('ab12cd34'.padEnd(64, 'e'), '報告 (v2).pdf');
    expect(name).toBe('ab12cd34-報告 (v2).pdf');
    expect(exportFileName('ab12cd34'.padEnd(64, 'e'), '')).toBe('ab12cd34-file');
    expect(fileLink(name, 1)).toBe('../files/ab12cd34-%E5%A0%B1%E5%91%8A%20%28v2%29.pdf');
    expect(fileLink('a.pdf', 3)).toBe('../../../files/a.pdf');
  });
});

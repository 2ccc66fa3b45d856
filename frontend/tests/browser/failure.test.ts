// A journal file that cannot be opened.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { settled, useSession } from './fixture';

const s = useSession((dir) => {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  // A plain SQLite header over pages of junk: not a file that waits for a
  // passphrase, just a broken one.
  const junk = Buffer.alloc(8192, 0x5a);
  Buffer.from('SQLite format 3\0').copy(junk);
  writeFileSync(join(dir, 'vurorov.db'), junk);
});

describe('a corrupt journal file', () => {
  it('shows the failure screen with the path and the message', async () => {
    await s.open();
    expect(await settled(s)).toBe('failure');
    const text = (await s.page.locator('[role=alert]').textContent()) ?? '';
    expect(text).toContain('your writing could not be opened.');
    expect(text).toContain(join(s.harness.dataDir, 'vurorov.db'));
  });
});

import { describe, expect, it } from 'vitest';
import { RefCaches, type RefFetchers } from './caches';

function fetchers(over: Partial<RefFetchers> = {}) {
  const calls: string[] = [];
  const f: RefFetchers = {
    pageForMention: async (id) => {
      calls.push('page ' + id);
      return id === 'gone' ? null : { page_id: id, date: '2026-12-15', page_number: 2, what_matters_now: 'x', lineage_id: 't', lineage_mode: 'continuous' };
    },
    pinForReference: async (id) => {
      calls.push('pin ' + id);
      return { id, title: ' plan ', content: '{"type":"paragraph"}', updated_at: 'u1', scope_label: '', lineage_id: null };
    },
    trails: async () => {
      calls.push('trails');
      return [{ id: 't', name: 'trail', parent_id: null }];
    },
    page: async (...a) => {
      calls.push('get_page ' + a.join(','));
      return null;
    },
    canonicalPage: async (id) => {
      calls.push('canonical ' + id);
      return { page: { id: 'c', date: 'd', page_number: 1, what_matters_now: null, what_shifted: null, lineage_id: 't', content_json: '{"type":"doc","content":[]}', created_at: '', updated_at: 'u9' }, lines: [], session_markers: [] };
    },
    ...over,
  };
  return { f, calls };
}

describe('reference caches', () => {
  it('shares one trail list and caches a missing page as absent until dropped', async () => {
    const { f, calls } = fetchers();
    const c = new RefCaches(f);
    expect(await Promise.all([c.pageLabel('p'), c.pageLabel('p'), c.pageLabel('gone'), c.pageLabel('gone')])).toEqual(['trail', 'trail', null, null]);
    expect(calls.sort()).toEqual(['page gone', 'page p', 'trails']);
    let told = 0;
    c.subscribe(() => told++);
    c.drop();
    expect(told).toBe(1);
    await c.pageLabel('p');
    expect(calls.filter((x) => x === 'page p')).toHaveLength(2);
  });

  it('never caches a failed lookup', async () => {
    let fail = true;
    const { f } = fetchers({
      pageForMention: async (id) => {
        if (fail) throw new Error('down');
        return { page_id: id, date: 'd', page_number: 1, what_matters_now: 'x', lineage_id: null, lineage_mode: null };
      },
    });
    const c = new RefCaches(f);
    await expect(c.pageLabel('p')).rejects.toThrow('down');
    fail = false;
    expect(await c.pageLabel('p')).toBe('d:x');
  });

  it('previews a page on a continuous trail from its canonical page, a pin from its content', async () => {
    const { f, calls } = fetchers();
    const c = new RefCaches(f);
    expect(await c.pagePreview('p')).toEqual({ path: 'trail', date: '2026-12-15', doc: { type: 'doc', content: [] }, cacheKey: 'p:u9:preview', snippet: '' });
    expect(calls).toContain('canonical t');
    expect(await c.pinPreview('n')).toEqual({ path: '↗ plan', date: 'global', doc: { type: 'doc', content: [{ type: 'paragraph' }] }, cacheKey: 'pin:n:u1:preview', snippet: '' });
  });
});

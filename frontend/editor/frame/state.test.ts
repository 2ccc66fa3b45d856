import { describe, expect, it } from 'vitest';
import { flushSync } from 'svelte';
import { FrameState, NOTICE_MS, TOAST_MS, type FrameClock, type FrameHooks } from './state.svelte';

// A clock the test advances by hand.
function manualClock() {
  let now = 0;
  const due = new Map<number, { at: number; fn: () => void }>();
  let next = 1;
  const clock: FrameClock = {
    set: (fn, ms) => (due.set(next, { at: now + ms, fn }), next++),
    clear: (t) => void due.delete(t as number),
  };
  const advance = (ms: number) => {
    now += ms;
    for (const [id, t] of [...due].sort((a, b) => a[1].at - b[1].at)) {
      if (t.at > now) continue;
      due.delete(id);
      t.fn();
    }
  };
  return { clock, advance, pending: () => due.size };
}

function frame(o: Partial<FrameHooks> & { coarse?: boolean } = {}) {
  const log: string[] = [];
  let overlays = 0;
  const hooks: FrameHooks = {
    readOnly: () => false,
    notice: (m) => log.push(`notice ${m}`),
    openOverlay: (tag) => (log.push(`open ${tag}`), ++overlays),
    closeOverlay: (id) => void log.push(`close ${id}`),
    ...o,
  };
  const c = manualClock();
  return { st: new FrameState<string, string>(hooks, o.coarse ?? false, c.clock), log, ...c };
}

describe('notices', () => {
  it('a second toast replaces the first and keeps its own time', () => {
    const { st, advance } = frame();
    st.showToast('pinned');
    advance(TOAST_MS - 100);
    st.showToast('unpinned');
    advance(200);
    expect(st.toast).toBe('unpinned');
    advance(TOAST_MS);
    expect(st.toast).toBeNull();
  });

  it('a notice goes to the page as well and clears after its time', () => {
    const { st, log, advance } = frame();
    st.showNotice('block copied');
    expect([st.notice, log]).toEqual(['block copied', ['notice block copied']]);
    advance(NOTICE_MS);
    expect(st.notice).toBeNull();
  });

  it('no timer runs once the frame is gone', () => {
    const { st, advance, pending } = frame();
    let ran = false;
    st.showNotice('x');
    st.later(() => (ran = true), 10);
    st.destroy();
    expect(pending()).toBe(0);
    advance(NOTICE_MS);
    expect([ran, st.notice]).toEqual([false, 'x']);
  });
});

describe('bubble', () => {
  const place = { top: 10, left: 20, flipped: false };
  it('placed again keeps the link field; hidden and shown anew starts on the buttons', () => {
    const { st } = frame();
    st.placeBubble(place, false);
    st.openLink('https://a.example');
    // a resize while the address is typed
    st.placeBubble({ ...place, top: 30 }, true);
    expect([st.bubble.mode, st.bubble.link, st.bubble.top, st.bubble.bottomRow]).toEqual(['link-input', 'https://a.example', 30, true]);
    st.hideBubble();
    expect([st.bubble.shown, st.bubble.mode, st.bubble.link]).toEqual([false, 'buttons', '']);
    st.openLink('x');
    st.bubble = { ...st.bubble, shown: false };
    st.placeBubble(place, false);
    expect(st.bubble.mode).toBe('buttons');
  });
});

describe('handles shown', () => {
  it('follows the revealed block, the selection pin, the pointer and the page being writable', () => {
    let ro = false;
    const { st } = frame({ readOnly: () => ro });
    const shown = () => (flushSync(), st.handlesShown);
    expect(shown()).toBe(false);
    st.handles = { block: 'p', top: 0, canInsert: true, isBoard: false, hasContent: false, alreadyPinned: false, hasTitleSlot: false };
    expect(shown()).toBe(true);
    st.placePin({ top: 0, left: 0 });
    expect(shown()).toBe(false);
    st.hidePin();
    st.coarse = true;
    expect(shown()).toBe(false);
    st.coarse = false;
    // The page turning read-only is not a state change: the next redraw reads it.
    ro = true;
    st.redraw++;
    expect(shown()).toBe(false);
  });
});

describe('block sheet', () => {
  it('closing from the convert page returns to the first page, drawn anew', () => {
    const { st } = frame();
    expect(st.openSheet('el', ['pin', 'convert'], ['bullet'])).toBe(true);
    st.showConvert();
    st.closeSheet();
    expect([st.sheet.open, st.sheet.page, st.sheetKey]).toEqual([true, 'root', 1]);
    st.closeSheet();
    expect([st.sheet.open, st.sheet.el, st.sheetKey]).toEqual([false, null, 1]);
  });

  it('a row closes the sheet and hands back its block once', () => {
    const { st } = frame();
    st.openSheet('el', ['copy'], []);
    st.showConvert();
    expect(st.takeSheet()).toBe('el');
    expect([st.sheet.open, st.sheet.page, st.takeSheet()]).toEqual([false, 'root', null]);
  });

  it('a block with no rows opens nothing', () => {
    const { st } = frame();
    expect(st.openSheet('el', [], ['bullet'])).toBe(false);
    expect(st.sheet.open).toBe(false);
  });
});

describe('image preview', () => {
  it('holds one back-stack entry however often it is shown, and gives it back', () => {
    const { st, log } = frame();
    st.openPreview('a.png');
    st.openPreview('b.png');
    expect([st.previewSrc, log]).toEqual(['b.png', ['open image-preview']]);
    st.closePreview();
    expect([st.previewSrc, st.previewEntry, log]).toEqual([null, 0, ['open image-preview', 'close 1']]);
    st.releasePreview();
    expect(log).toHaveLength(2);
  });

  it('a back press closes it through its entry', () => {
    let onClose: () => void = () => undefined;
    const { st } = frame({ openOverlay: (_t, fn) => ((onClose = fn), 7) });
    st.openPreview('a.png');
    onClose();
    expect(st.previewSrc).toBeNull();
  });

  it('a frame gone with the preview shown gives its entry back', () => {
    const { st, log } = frame();
    st.openPreview('a.png');
    st.destroy();
    st.releasePreview();
    expect(log).toEqual(['open image-preview', 'close 1']);
  });
});

describe('touch press', () => {
  it('ending a press stops its long press', () => {
    const { st, advance } = frame();
    let dragged = false;
    st.press = { timer: st.later(() => (dragged = true), 700), x: 0, y: 0, block: 'p', chrome: false, moved: false };
    expect(st.endPress()?.block).toBe('p');
    advance(1000);
    expect([dragged, st.press, st.endPress()]).toEqual([false, null, null]);
  });
});

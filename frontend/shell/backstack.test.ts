import { describe, expect, it } from 'vitest';
import { OverlayStack, type HistoryLike } from './backstack';

// A browser history over a list of states; `go` fires one popstate, as
// browsers do for a multi-step jump.
class FakeHistory implements HistoryLike {
  states: unknown[] = [null];
  index = 0;
  log: string[] = [];
  onPop: () => void = () => {};
  pushState(state: unknown): void {
    this.states.splice(this.index + 1, Infinity, state);
    this.index += 1;
    this.log.push('push');
  }
  replaceState(state: unknown): void {
    this.states[this.index] = state;
    this.log.push('replace');
  }
  go(delta: number): void {
    this.index = Math.max(0, this.index + delta);
    this.log.push(`go(${delta})`);
    this.onPop();
  }
  back(): void {
    this.go(-1);
  }
}

function setup() {
  const history = new FakeHistory();
  const turns: (() => void)[] = [];
  const stack = new OverlayStack(history, (fn) => turns.push(fn));
  history.onPop = () => stack.onPopState();
  const nextTurn = () => turns.splice(0).forEach((f) => f());
  return { history, stack, nextTurn };
}

describe('the overlay back stack', () => {
  it('back closes only the top one of two modals', () => {
    const { history, stack } = setup();
    const closed: string[] = [];
    stack.open('modal', () => closed.push('first'));
    stack.open('modal', () => closed.push('second'));
    history.back();
    expect(closed).toEqual(['second']);
    expect(stack.summary().depth).toBe(1);
  });

  it('two closes in code are one go(-2), and no close runs twice', () => {
    const { history, stack, nextTurn } = setup();
    const closed: string[] = [];
    const a = stack.open('modal', () => closed.push('a'));
    const b = stack.open('sheet', () => closed.push('b'));
    stack.close(b);
    stack.close(a);
    expect(stack.summary().depth).toBe(0);
    nextTurn();
    expect(history.log).toEqual(['push', 'push', 'go(-2)']);
    expect(history.index).toBe(0);
    expect(closed).toEqual([]);
  });

  it('an entry closed below an open one waits for the one above', () => {
    const { history, stack, nextTurn } = setup();
    const closed: string[] = [];
    const a = stack.open('modal', () => closed.push('a'));
    stack.open('sheet', () => closed.push('b'));
    stack.close(a);
    nextTurn();
    expect(history.log).toEqual(['push', 'push']);
    expect(stack.summary()).toMatchObject({ depth: 1, top: 'sheet' });
    history.back(); // the sheet goes; the closed modal is dropped with it
    expect(closed).toEqual(['b']);
  });

  it('opening while steps back are pending replaces the state instead of pushing', () => {
    const { history, stack, nextTurn } = setup();
    const a = stack.open('modal', () => {});
    stack.close(a);
    stack.open('settings', () => {});
    nextTurn();
    expect(history.log).toEqual(['push', 'replace']);
    expect(history.index).toBe(1);
    expect(stack.summary().top).toBe('settings');
  });

  it('an open made while a jump is under way pushes once the jump has landed', () => {
    // A browser fixes the target of `go` when called, and moves there and
    // fires popstate only later.
    const { history, stack, nextTurn } = setup();
    const landings: (() => void)[] = [];
    history.go = (delta) => {
      const target = Math.max(0, history.index + delta);
      history.log.push(`go(${delta})`);
      landings.push(() => {
        history.index = target;
        stack.onPopState();
      });
    };
    const land = () => landings.splice(0).forEach((f) => f());
    const closed: string[] = [];
    stack.close(stack.open('sheet', () => closed.push('a')));
    nextTurn();
    const b = stack.open('sheet', () => closed.push('b'));
    land();
    expect(history.log).toEqual(['push', 'go(-1)', 'push']);
    expect([history.index, stack.summary().top]).toEqual([1, 'sheet']);
    stack.close(b);
    nextTurn();
    land();
    expect(history.index).toBe(0);
    // closed again before the jump landed: nothing is pushed, no step taken
    stack.close(stack.open('sheet', () => {}));
    nextTurn();
    stack.close(stack.open('sheet', () => {}));
    land();
    nextTurn();
    expect(history.log.slice(3)).toEqual(['go(-1)', 'push', 'go(-1)']);
    expect(history.index).toBe(0);
    expect(closed).toEqual([]);
  });

  it('closeWhere runs the close actions of matching entries once', () => {
    const { stack, nextTurn, history } = setup();
    const closed: string[] = [];
    stack.open('memory', () => closed.push('memory'), { hideBar: false });
    const id = stack.open('modal', () => {
      closed.push('modal');
      stack.close(id);
    });
    stack.closeWhere((_tag, hidesBar) => hidesBar);
    nextTurn();
    expect(closed).toEqual(['modal']);
    expect(history.log).toEqual(['push', 'push', 'go(-1)']);
    expect(stack.summary()).toMatchObject({ depth: 1, top: 'memory' });
  });

  it('summarises depth, top, the bar and tags', () => {
    const { stack } = setup();
    stack.open('memory', () => {}, { hideBar: false });
    expect(stack.summary()).toMatchObject({ depth: 1, top: 'memory', hideBar: false });
    stack.open('settings', () => {});
    const s = stack.summary();
    expect(s).toMatchObject({ depth: 2, top: 'settings', hideBar: true });
    expect(s.has('settings')).toBe(true);
    expect(s.has('sheet')).toBe(false);
  });

  it('knows which entry is on top', () => {
    const { stack } = setup();
    const a = stack.open('modal', () => {});
    const b = stack.open('modal', () => {});
    expect([stack.isTop(a), stack.isTop(b)]).toEqual([false, true]);
    stack.close(b);
    expect(stack.isTop(a)).toBe(true);
  });
});

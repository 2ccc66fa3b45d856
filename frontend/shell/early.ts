// The first screen's reads that the shell answered before the page asked,
// in a data block of the entry page. Each answer is taken once, by a call
// with the same command and arguments, until the first screen is out;
// everything else crosses the bridge as ever. Answers of another day than
// the page's are never taken.
import { localDate } from './actions';

export const EARLY_ANSWERS_ID = 'quorvel-launch-answers';
const HELD_AT_MOST_MS = 2000;

interface Block {
  date?: unknown;
  answers?: { cmd?: unknown; args?: unknown; value?: unknown }[];
}

// Objects' keys in order, so the shell's and the page's arguments compare
// by what they hold.
function canonical(v: unknown): string {
  if (v === undefined || v === null) return 'null';
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (typeof v === 'object') {
    const o = v as Record<string, unknown>;
    return `{${Object.keys(o)
      .filter((k) => o[k] !== undefined)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonical(o[k])}`)
      .join(',')}}`;
  }
  return JSON.stringify(v);
}

const keyOf = (cmd: string, args: unknown) => `${cmd}\n${canonical(args)}`;

export class EarlyAnswers {
  private readonly held = new Map<string, unknown>();

  constructor(block: Block | null, today: string) {
    if (!block || !Array.isArray(block.answers)) return;
    if (block.date !== null && block.date !== undefined && block.date !== today) return;
    for (const a of block.answers)
      if (a && typeof a.cmd === 'string' && 'value' in a) this.held.set(keyOf(a.cmd, a.args), a.value);
  }

  // The held answer of this call, once: `{ value }`, else null.
  take(cmd: string, args: unknown): { value: unknown } | null {
    const key = keyOf(cmd, args);
    if (!this.held.has(key)) return null;
    const value = this.held.get(key);
    this.held.delete(key);
    return { value };
  }

  drop(): void {
    this.held.clear();
  }
}

let early: EarlyAnswers | null = null;

// Read from the entry page on the first call.
export function earlyAnswers(): EarlyAnswers {
  if (early) return early;
  let block: Block | null = null;
  try {
    const text = typeof document !== 'undefined' ? document.getElementById(EARLY_ANSWERS_ID)?.textContent : null;
    if (text) block = JSON.parse(text) as Block;
  } catch {
    // an unreadable block: every read crosses the bridge
  }
  early = new EarlyAnswers(block, localDate());
  // A screen that never tells it is out (onboarding) leaves none held long.
  if (block) setTimeout(dropEarlyAnswers, HELD_AT_MOST_MS);
  return early;
}

// Once the first screen is out the page asks afresh.
export function dropEarlyAnswers(): void {
  earlyAnswers().drop();
}

// JSON text with object keys sorted at every level, so two documents that
// differ only in key order compare equal. Iterative: stored documents may
// nest deeply.
export function sortedJSON(value: unknown): string {
  type Frame = { v: unknown } | { text: string };
  const out: string[] = [];
  const stack: Frame[] = [{ v: value }];
  while (stack.length) {
    const f = stack.pop()!;
    if ('text' in f) {
      out.push(f.text);
      continue;
    }
    const v = f.v;
    if (Array.isArray(v)) {
      const parts: Frame[] = [{ text: '[' }];
      v.forEach((x, i) => {
        if (i) parts.push({ text: ',' });
        parts.push({ v: x === undefined || typeof x === 'function' ? null : x });
      });
      parts.push({ text: ']' });
      for (let i = parts.length - 1; i >= 0; i--) stack.push(parts[i]!);
    } else if (v !== null && typeof v === 'object') {
      const keys = Object.keys(v as object)
        .filter((k) => (v as Record<string, unknown>)[k] !== undefined && typeof (v as Record<string, unknown>)[k] !== 'function')
        .sort();
      const parts: Frame[] = [{ text: '{' }];
      keys.forEach((k, i) => {
        parts.push({ text: (i ? ',' : '') + JSON.stringify(k) + ':' });
        parts.push({ v: (v as Record<string, unknown>)[k] });
      });
      parts.push({ text: '}' });
      for (let i = parts.length - 1; i >= 0; i--) stack.push(parts[i]!);
    } else {
      out.push(JSON.stringify(v) ?? 'null');
    }
  }
  return out.join('');
}

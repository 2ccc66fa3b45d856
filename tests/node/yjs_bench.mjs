// Benchmark data for bench/yjs: a long editing history of one page, its
// whole state taken as it passes each size, and for each state two updates
// to fold in: the next edits as a small diff, and the other device's whole
// state as a page's sync op carries it. Writes, into OUTDIR, state-N.bin,
// update-N.bin (the diff), whole-N.bin and a line per size in yjs.tsv:
//   size-label  state-bytes
// yjs's own fold is timed beside ours by yjs_fold_peer.mjs.
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import * as Y from 'yjs'
import { makeRng } from './yjs_history.mjs'

const out = process.argv[2]
if (!out) {
  console.error('usage: node yjs_bench.mjs OUTDIR')
  process.exit(2)
}
mkdirSync(out, { recursive: true })
const sizes = [['1K', 1 << 10], ['4K', 1 << 12], ['16K', 1 << 14], ['64K', 1 << 16], ['256K', 1 << 18], ['1M', 1 << 20], ['2M', 1 << 21]]
const rng = makeRng(99)
const words = ['today ', 'I ', 'walked ', 'to the ', 'river ', 'and ', 'thought ', 'about ', 'nothing ', 'much. ', 'café ', '😀 ']

const a = new Y.Doc()
a.clientID = 11
const b = new Y.Doc()
b.clientID = 22
const frag = d => d.getXmlFragment('richdoc')
const edit = d => {
  const f = frag(d)
  if (f.length === 0 || rng.chance(0.03)) {
    const p = new Y.XmlElement('paragraph')
    p.insert(0, [new Y.XmlText()])
    f.insert(rng.int(f.length + 1), [p])
    return
  }
  const t = f.get(rng.int(f.length)).get(0)
  const r = rng.next()
  if (r < 0.7) {
    // Typing: a word, letter by letter.
    let at = rng.int(t.length + 1)
    for (const ch of rng.pick(words)) {
      t.insert(at, ch)
      at += ch.length
    }
  } else if (r < 0.85 && t.length > 4) {
    t.delete(rng.int(t.length - 3), 1 + rng.int(3))
  } else if (t.length > 2) {
    const at = rng.int(t.length - 1)
    t.format(at, 1 + rng.int(t.length - at - 1), rng.pick([{ bold: true }, { italic: true }, { bold: null }]))
  }
}

const lines = []
let next = 0
let steps = 0
let checkAt = 0
while (next < sizes.length) {
  const d = steps % 7 < 5 ? a : b
  d.transact(() => edit(d))
  if (++steps % 50 === 0) {
    Y.applyUpdateV2(a, Y.encodeStateAsUpdateV2(b, Y.encodeStateVector(a)))
    Y.applyUpdateV2(b, Y.encodeStateAsUpdateV2(a, Y.encodeStateVector(b)))
  }
  // Look at the state's size on a geometric schedule: encoding it is linear.
  if (steps % 50 === 0 && steps >= checkAt) {
    checkAt = Math.ceil(steps * 1.05)
    const state = Y.encodeStateAsUpdateV2(a)
    if (state.length >= sizes[next][1]) {
      const sv = Y.encodeStateVector(b)
      b.transact(() => { for (let i = 0; i < 5; i++) edit(b) })
      const update = Y.encodeStateAsUpdateV2(b, sv)
      const [label] = sizes[next]
      writeFileSync(join(out, `state-${label}.bin`), state)
      writeFileSync(join(out, `update-${label}.bin`), update)
      writeFileSync(join(out, `whole-${label}.bin`), Y.encodeStateAsUpdateV2(b))
      lines.push(`${label}\t${state.length}`)
      next++
    }
  }
}
writeFileSync(join(out, 'yjs.tsv'), lines.join('\n') + '\n')

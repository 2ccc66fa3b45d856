// yjs's side of bench_yjs_fold, run beside it: reads commands from stdin,
// one per line, and answers one line each.
//   time STATE UPDATE N   -> ms per fold of N folds (fresh document, apply
//                            state, apply update, encode)
//   check STATE UPDATE OURS -> "equal" when yjs reads OURS as the same
//                            document, state vector and deletions as its own fold, else
//                            "differ: ..."
import { readFileSync } from 'node:fs'
import { createInterface } from 'node:readline'
import * as Y from 'yjs'
import { referenceFold } from './yjs_history.mjs'

const cache = new Map()
const bytes = p => {
  if (!cache.has(p)) cache.set(p, new Uint8Array(readFileSync(p)))
  return cache.get(p)
}
const read = update => {
  const d = new Y.Doc()
  Y.applyUpdateV2(d, update)
  const seen = {
    doc: d.getXmlFragment('richdoc').toString(),
    // state vector and delete set
    snap: Buffer.from(Y.encodeSnapshotV2(Y.snapshot(d))).toString('hex')
  }
  d.destroy()
  return seen
}

const lines = createInterface({ input: process.stdin })
for await (const line of lines) {
  const [cmd, a, b, c] = line.split('\t')
  try {
    if (cmd === 'time') {
      const state = bytes(a)
      const update = bytes(b)
      const n = Number(c)
      const t0 = performance.now()
      for (let i = 0; i < n; i++) referenceFold(state, update)
      console.log(((performance.now() - t0) / n).toFixed(6))
    } else if (cmd === 'check') {
      const want = read(referenceFold(bytes(a), bytes(b)))
      const got = read(new Uint8Array(readFileSync(c)))
      if (want.doc !== got.doc) console.log('differ: document')
      else if (want.snap !== got.snap) console.log('differ: state vector or deletions')
      else console.log('equal')
    } else {
      console.log('error: unknown command')
    }
  } catch (e) {
    console.log('error: ' + String(e.message || e).replace(/\n/g, ' '))
  }
}

// Writes the fuzz seed corpus (tests/sync/yjs/fuzz/corpus) from random
// histories: updates alone, and stored states with an update, in the input
// layout of tests/sync/yjs/fuzz/fuzz_body.hpp.
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { makeHistory, makeRng, referenceFold } from './yjs_history.mjs'

const dir = join(dirname(fileURLToPath(import.meta.url)), '../sync/yjs/fuzz/corpus')
mkdirSync(dir, { recursive: true })
const rng = makeRng(7)
let n = 0
while (n < 24) {
  const { updates } = makeHistory(makeRng(Math.floor(rng.next() * 2 ** 32)), { steps: 3 + rng.int(6) })
  const u = updates[rng.int(updates.length)]
  const state = referenceFold(null, updates[rng.int(updates.length)])
  if (u.length + state.length > 3000) continue
  const file = n % 2 === 0
    ? Buffer.concat([Buffer.from([0]), u])
    : Buffer.concat([Buffer.from([1, state.length & 255, state.length >> 8]), state, u])
  writeFileSync(join(dir, `seed-${String(n).padStart(2, '0')}`), file)
  n++
}

// Differential test of our C++ fold against the npm yjs package.
//
//   node yjs_diff.mjs --cli PATH [--seed N] [--count N] [--shard I/K]
//
// For each random history and each delivery order, folds the updates one by
// one with our fold (through the CLI helper) and with the reference fold
// (fresh document, apply state, apply update, encode), and checks after every
// step that yjs reads both states as the same document, state vector and
// pending parts. Checks too that a state yjs wrote for a fresh document folds
// into itself byte for byte, and that the last state of each order holds what a
// peer applying all updates holds. The seed from QUORVEL_YJS_SEED, when set,
// is run as well; QUORVEL_YJS_COUNT, when set, replaces --count. Ends with
// "N passed, N failed".
import { spawnSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import * as Y from 'yjs'
import { deliveryOrders, garbage, itemsIn, makeHistory, makeRng, rangesMinus, referenceFold, view } from './yjs_history.mjs'

const args = process.argv.slice(2)
const opt = (name, dflt) => {
  const i = args.indexOf(name)
  return i >= 0 ? args[i + 1] : dflt
}
const cli = opt('--cli')
const count = Number(process.env.QUORVEL_YJS_COUNT || opt('--count', '2000'))
const [shard, shards] = opt('--shard', '0/1').split('/').map(Number)
const seeds = [Number(opt('--seed', '20240611'))]
if (process.env.QUORVEL_YJS_SEED) seeds.push(Number(process.env.QUORVEL_YJS_SEED))
if (!cli) {
  console.error('usage: node yjs_diff.mjs --cli PATH [--seed N] [--count N] [--shard I/K]')
  process.exit(2)
}

const dir = mkdtempSync(join(tmpdir(), 'yjs-diff-'))

function runCli (chains) {
  const parts = []
  const u32 = n => { const b = Buffer.alloc(4); b.writeUInt32LE(n); parts.push(b) }
  u32(chains.length)
  for (const chain of chains) {
    u32(chain.length)
    for (const u of chain) { u32(u.length); parts.push(Buffer.from(u)) }
  }
  const inPath = join(dir, 'in.bin')
  const outPath = join(dir, 'out.bin')
  writeFileSync(inPath, Buffer.concat(parts))
  const r = spawnSync(cli, [inPath, outPath], { stdio: ['ignore', 'inherit', 'inherit'] })
  if (r.status !== 0) throw new Error(`fold cli failed with status ${r.status}`)
  const out = readFileSync(outPath)
  let pos = 0
  return chains.map(chain => chain.map(() => {
    const ok = out[pos] === 1
    const len = out.readUInt32LE(pos + 1)
    const bytes = out.subarray(pos + 5, pos + 5 + len)
    pos += 5 + len
    return ok ? { state: new Uint8Array(bytes) } : { error: bytes.toString() }
  }))
}

let passed = 0
let failed = 0
let refDiffersFromPeer = 0
const failures = []

function check (label, cond, detail) {
  if (cond) return true
  if (failures.length < 10) failures.push(`${label}: ${detail ?? ''}`)
  return false
}

// Garbage collection as yjs does it: we never turn into GC what yjs keeps as
// an item, never drop content yjs keeps, and keep content yjs dropped only
// where yjs's own transaction clean-up deleted it (an overwritten map entry
// or a redundant formatting mark).
let extraGc = 0
let keptMarks = 0
function checkGarbage (label, ours, ref) {
  const a = garbage(ours)
  const b = garbage(ref)
  const gcOnlyOurs = rangesMinus(a.gc, b.gc)
  if (!check(label, gcOnlyOurs.length === 0, `GC where yjs keeps an item: ${JSON.stringify(gcOnlyOurs)}`)) return false
  const lost = rangesMinus(b.content, a.content)
  if (!check(label, lost.length === 0, `content yjs keeps is gone: ${JSON.stringify(lost)}`)) return false
  const kept = rangesMinus(a.content, b.content)
  if (kept.length > 0) {
    const { doc, found } = itemsIn(ours, kept)
    // yjs deletes formatting marks it finds redundant after a transaction
    // that deleted text next to them; a reader of our state does not always
    // come to the same marks. Such a mark is counted, not failed: the
    // document is the same (checked above).
    const marks = found.filter(it => it instanceof Y.Item && !it.deleted && it.content instanceof Y.ContentFormat)
    keptMarks += marks.length
    const bad = found.filter(it => !marks.includes(it) &&
      !(it instanceof Y.Item && it.deleted && (it.parentSub !== null || it.content instanceof Y.ContentFormat)))
    doc.destroy()
    if (!check(label, bad.length === 0, `content yjs collected is kept: ${JSON.stringify(bad.map(it => [it.id, it.content ? it.content.constructor.name : "GC"]))}`)) return false
  }
  extraGc += rangesMinus(b.gc, a.gc).length
  return true
}

function runSeed (seed) {
  const rng = makeRng(seed)
  const batch = []
  for (let h = 0; h < count; h++) {
    const hr = makeRng(Math.floor(rng.next() * 2 ** 32))
    if (h % shards !== shard) continue
    const history = makeHistory(hr, { steps: 4 + hr.int(14) })
    batch.push({ h, history, orders: deliveryOrders(hr, history) })
  }
  const chains = []
  for (const b of batch) {
    b.canonical = b.history.fullStates.map(i => referenceFold(null, b.history.updates[i]))
    for (const u of b.canonical) chains.push([u])
    for (const order of b.orders) chains.push(order.map(i => b.history.updates[i]))
  }
  const results = runCli(chains)
  let c = 0
  for (const { h, history, orders, canonical } of batch) {
    const label = `seed ${seed} history ${h}`
    let ok = true
    canonical.forEach((u, i) => {
      const r = results[c++][0]
      const want = Buffer.from(u).toString('hex')
      ok = check(`${label} full state ${i}`, r.state && Buffer.from(r.state).toString('hex') === want,
        r.error ?? `not byte-identical\n ours ${r.state && Buffer.from(r.state).toString('hex')}\n yjs  ${want}`) && ok
    })
    const peer = new Y.Doc()
    for (const u of history.updates) Y.applyUpdateV2(peer, u)
    const truth = view(Y.encodeStateAsUpdateV2(peer))
    peer.destroy()
    orders.forEach((order, o) => {
      const ours = results[c++]
      let ref = null
      for (let s = 0; s < order.length && ok; s++) {
        ref = referenceFold(ref, history.updates[order[s]])
        const r = ours[s]
        if (!check(`${label} order ${o} step ${s}`, r.state, r.error)) { ok = false; break }
        const a = view(r.state)
        const b = view(ref)
        ok = check(`${label} order ${o} step ${s}`, a === b, `\n ours ${a}\n yjs  ${b}`) && ok
        if (ok) ok = checkGarbage(`${label} order ${o} step ${s}`, r.state, ref)
      }
      if (ok) {
        const last = view(ours[order.length - 1].state)
        if (last !== truth) {
          // yjs's own fold may already differ from a peer that applied all
          // updates; ours must then still match yjs's fold (checked above).
          if (view(ref) === truth) ok = check(`${label} order ${o} end`, false, `\n ours ${last}\n peer ${truth}`)
          else refDiffersFromPeer++
        }
      }
    })
    if (ok) passed++
    else failed++
  }
}

try {
  for (const seed of seeds) runSeed(seed)
} finally {
  rmSync(dir, { recursive: true, force: true })
}
for (const f of failures) console.log('FAIL', f)
if (keptMarks) console.log(`note: ${keptMarks} formatting marks that yjs's text clean-up deleted are live in our state`)
if (extraGc) console.log(`note: ${extraGc} ranges that yjs turned into GC and we kept as deleted items`)
if (refDiffersFromPeer) console.log(`note: ${refDiffersFromPeer} orders where yjs's own fold ends unlike a peer that applied every update`)
console.log(`${passed} passed, ${failed} failed`)
process.exit(failed ? 1 : 0)

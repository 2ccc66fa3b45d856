// Random editing histories of one page document, made by several yjs peers:
// nested blocks in the `richdoc` fragment, text with formatting, attributes,
// embeds, deletions, undo and redo, peers syncing with each other, plus a map
// and an array that carry the other content kinds. Deterministic per seed.
import * as Y from 'yjs'

export function makeRng (seed) {
  let a = seed >>> 0
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
  const int = n => Math.floor(next() * n)
  return {
    next,
    int,
    chance: p => next() < p,
    pick: arr => arr[int(arr.length)],
    shuffle: arr => {
      const a = arr.slice()
      for (let i = a.length - 1; i > 0; i--) {
        const j = int(i + 1)
        ;[a[i], a[j]] = [a[j], a[i]]
      }
      return a
    }
  }
}

const WORDS = ['the', 'day', 'went', 'slowly', 'café', 'naïve', '日記', 'ok', '😀', '👩‍💻', 'x', 'line\n', ' ', 'Ω≈ç']
const MARKS = [{ bold: true }, { italic: true }, { bold: null }, { link: { href: 'https://example.org' } }, { code: true }, { italic: null }]

function text (rng) {
  let s = ''
  const n = 1 + rng.int(4)
  for (let i = 0; i < n; i++) s += rng.pick(WORDS)
  return s
}

function anyValue (rng, depth = 0) {
  switch (rng.int(depth > 1 ? 6 : 8)) {
    case 0: return rng.int(1000) - 500
    case 1: return rng.next() * 1e6
    case 2: return text(rng)
    case 3: return rng.chance(0.5)
    case 4: return null
    case 5: return 2 ** 40 + rng.int(100)
    case 6: return [anyValue(rng, depth + 1), anyValue(rng, depth + 1)]
    default: return { k: anyValue(rng, depth + 1), 'é': depth }
  }
}

// Live text nodes and element containers of a fragment.
function walk (frag) {
  const texts = []
  const containers = [frag]
  const elements = []
  const visit = node => {
    for (const child of node.toArray()) {
      if (child instanceof Y.XmlText) {
        texts.push(child)
      } else if (child instanceof Y.XmlElement) {
        elements.push(child)
        containers.push(child)
        visit(child)
      }
    }
  }
  visit(frag)
  return { texts, containers, elements }
}

function block (rng) {
  const para = () => {
    const p = new Y.XmlElement('paragraph')
    if (rng.chance(0.3)) p.setAttribute('blockId', 'b' + rng.int(1e6).toString(36))
    const t = new Y.XmlText()
    t.insert(0, text(rng), rng.chance(0.4) ? rng.pick(MARKS) : undefined)
    p.insert(0, [t])
    return p
  }
  switch (rng.int(4)) {
    case 0: {
      const list = new Y.XmlElement('bulletList')
      const item = new Y.XmlElement('listItem')
      item.insert(0, [para()])
      list.insert(0, [item])
      return list
    }
    case 1: {
      const h = new Y.XmlElement('heading')
      h.setAttribute('level', 1 + rng.int(3))
      const t = new Y.XmlText()
      t.insert(0, text(rng))
      h.insert(0, [t])
      return h
    }
    default:
      return para()
  }
}

function edit (rng, doc, withMeta) {
  const frag = doc.getXmlFragment('richdoc')
  const { texts, containers, elements } = walk(frag)
  const op = rng.int(withMeta ? 11 : 9)
  if (texts.length === 0 || op === 0) {
    const parent = rng.chance(0.7) ? frag : rng.pick(containers)
    parent.insert(rng.int(parent.length + 1), [block(rng)])
    return
  }
  const t = rng.pick(texts)
  const len = t.length
  switch (op) {
    case 1:
    case 2:
      t.insert(rng.int(len + 1), text(rng), rng.chance(0.3) ? rng.pick(MARKS) : undefined)
      break
    case 3:
      if (len > 0) {
        const at = rng.int(len)
        t.delete(at, 1 + rng.int(Math.min(len - at, 6)))
      }
      break
    case 4:
      if (len > 0) {
        const at = rng.int(len)
        t.format(at, 1 + rng.int(len - at), rng.pick(MARKS))
      }
      break
    case 5: {
      const parent = rng.pick(containers)
      if (parent.length > 0) parent.delete(rng.int(parent.length), 1)
      break
    }
    case 6:
      if (elements.length > 0) {
        const el = rng.pick(elements)
        if (rng.chance(0.3)) el.removeAttribute('level')
        else el.setAttribute(rng.pick(['level', 'blockId', 'checked']), rng.pick([1, 2, 'x', true]))
      }
      break
    case 7:
      t.insertEmbed(rng.int(len + 1), { image: 'img' + rng.int(10) + '.png' })
      break
    case 8: {
      const parent = rng.pick(containers)
      parent.insert(rng.int(parent.length + 1), [block(rng)])
      break
    }
    case 9: {
      const meta = doc.getMap('meta')
      const key = 'k' + rng.int(5)
      switch (rng.int(4)) {
        case 0: meta.set(key, new Uint8Array([rng.int(256), rng.int(256), 0])); break
        case 1: meta.delete(key); break
        case 2: meta.set(key, new Y.Doc({ guid: 'sub' + rng.int(100) })); break
        default: meta.set(key, anyValue(rng))
      }
      break
    }
    default: {
      const arr = doc.getArray('list')
      if (arr.length > 0 && rng.chance(0.3)) {
        const at = rng.int(arr.length)
        arr.delete(at, 1 + rng.int(Math.min(arr.length - at, 3)))
      } else {
        arr.insert(rng.int(arr.length + 1), [anyValue(rng), anyValue(rng), anyValue(rng)])
      }
    }
  }
}

// A history: `updates` in the order they were made (incremental updates,
// full states and diffs), `fullStates` the indexes of full-state updates.
export function makeHistory (rng, { steps = 12, maxClients = 4 } = {}) {
  const nClients = 2 + rng.int(maxClients - 1)
  const withMeta = rng.chance(0.3)
  const peers = []
  const updates = []
  const fullStates = []
  const ids = new Set()
  for (let i = 0; i < nClients; i++) {
    const doc = new Y.Doc()
    let id
    do { id = rng.chance(0.5) ? 1 + rng.int(300) : rng.int(2 ** 32) } while (ids.has(id))
    ids.add(id)
    doc.clientID = id
    const undo = new Y.UndoManager(doc.getXmlFragment('richdoc'), { captureTimeout: 0 })
    doc.on('updateV2', (u, origin) => {
      if (origin !== 'remote') updates.push(u)
    })
    peers.push({ doc, undo })
  }
  for (let s = 0; s < steps; s++) {
    const peer = rng.pick(peers)
    const r = rng.int(10)
    if (r < 5) {
      peer.doc.transact(() => {
        const n = 1 + rng.int(3)
        for (let i = 0; i < n; i++) edit(rng, peer.doc, withMeta)
      })
    } else if (r === 5) {
      if (rng.chance(0.6)) peer.undo.undo()
      else peer.undo.redo()
    } else if (r < 8) {
      // Sync from another peer: its full state or a diff against ours.
      const other = rng.pick(peers)
      if (other !== peer) {
        const u = rng.chance(0.5)
          ? Y.encodeStateAsUpdateV2(other.doc)
          : Y.encodeStateAsUpdateV2(other.doc, Y.encodeStateVector(peer.doc))
        Y.applyUpdateV2(peer.doc, u, 'remote')
      }
    } else if (r === 8) {
      fullStates.push(updates.length)
      updates.push(Y.encodeStateAsUpdateV2(peer.doc))
    } else {
      const other = rng.pick(peers)
      updates.push(Y.encodeStateAsUpdateV2(peer.doc, Y.encodeStateVector(other.doc)))
    }
  }
  for (const peer of peers) {
    fullStates.push(updates.length)
    updates.push(Y.encodeStateAsUpdateV2(peer.doc))
  }
  for (const p of peers) p.doc.destroy()
  return { updates, fullStates }
}

// Orders in which a history's updates reach the device: as made, shuffled,
// shuffled with some delivered twice, and the full states alone.
export function deliveryOrders (rng, history) {
  const idx = history.updates.map((_, i) => i)
  const orders = [idx, rng.shuffle(idx)]
  const twice = rng.shuffle(idx.concat(idx.filter(() => rng.chance(0.3))))
  orders.push(twice)
  if (history.fullStates.length > 1) orders.push(rng.shuffle(history.fullStates))
  return orders
}

// What a reader sees in a state: the documents, the state vector and what
// is held back as pending.
export function view (bytes) {
  const doc = new Y.Doc()
  Y.applyUpdateV2(doc, bytes)
  const frag = doc.getXmlFragment('richdoc')
  const dump = node => {
    if (node instanceof Y.XmlText) return { t: node.toDelta() }
    return { n: node.nodeName, a: node.getAttributes(), c: node.toArray().map(dump) }
  }
  const value = v => (v instanceof Y.Doc ? 'doc:' + v.guid : v instanceof Uint8Array ? 'bin:' + Array.from(v).join(',') : v)
  const meta = {}
  doc.getMap('meta').forEach((v, k) => { meta[k] = value(v) })
  const sv = Array.from(Y.decodeStateVector(Y.encodeStateVector(doc)).entries()).sort((a, b) => a[0] - b[0])
  const ranges = (update) => {
    const m = new Map()
    if (!update) return []
    const { structs, ds } = Y.decodeUpdateV2(update)
    for (const s of structs) {
      if (s instanceof Y.Skip) continue
      const r = m.get(s.id.client) || []
      r.push([s.id.clock, s.id.clock + s.length])
      m.set(s.id.client, r)
    }
    for (const [client, items] of ds.clients) {
      const r = m.get('ds' + client) || []
      for (const d of items) r.push([d.clock, d.clock + d.len])
      m.set('ds' + client, r)
    }
    return Array.from(m.entries()).map(([k, r]) => {
      r.sort((a, b) => a[0] - b[0])
      const merged = []
      for (const x of r) {
        const last = merged[merged.length - 1]
        if (last && last[1] >= x[0]) last[1] = Math.max(last[1], x[1])
        else merged.push(x.slice())
      }
      return [String(k), merged]
    }).sort((a, b) => (a[0] < b[0] ? -1 : 1))
  }
  const pending = {
    structs: ranges(doc.store.pendingStructs && doc.store.pendingStructs.update),
    ds: ranges(doc.store.pendingDs)
  }
  const out = {
    richdoc: frag.toArray().map(dump),
    meta,
    list: doc.getArray('list').toArray().map(value),
    sv,
    pending
  }
  doc.destroy()
  return JSON.stringify(out)
}

// The fold as the reference library does it: a fresh document, the state,
// then the update, encoded whole.
export function referenceFold (state, update) {
  const doc = new Y.Doc()
  if (state) Y.applyUpdateV2(doc, state)
  Y.applyUpdateV2(doc, update)
  const out = Y.encodeStateAsUpdateV2(doc)
  doc.destroy()
  return out
}

// Clock ranges per client of GC structures and of items that still hold
// content, in an update.
export function garbage (bytes) {
  const gc = new Map()
  const content = new Map()
  const add = (m, client, a, b) => {
    const r = m.get(client) || []
    const last = r[r.length - 1]
    if (last && last[1] === a) last[1] = b
    else r.push([a, b])
    m.set(client, r)
  }
  for (const s of Y.decodeUpdateV2(bytes).structs) {
    const { client, clock } = s.id
    if (s instanceof Y.GC) add(gc, client, clock, clock + s.length)
    else if (s instanceof Y.Item && !(s.content instanceof Y.ContentDeleted)) add(content, client, clock, clock + s.length)
  }
  return { gc, content }
}

// The parts of ranges `a` (per client) that `b` does not cover.
export function rangesMinus (a, b) {
  const out = []
  for (const [client, ra] of a) {
    const rb = b.get(client) || []
    for (const [s, e] of ra) {
      let pos = s
      for (const [bs, be] of rb) {
        if (be <= pos || bs >= e) continue
        if (bs > pos) out.push([client, pos, bs])
        pos = Math.max(pos, be)
      }
      if (pos < e) out.push([client, pos, e])
    }
  }
  return out
}

// Items of `bytes`, read into a fresh document, overlapping a range.
export function itemsIn (bytes, ranges) {
  const doc = new Y.Doc()
  Y.applyUpdateV2(doc, bytes)
  const found = []
  for (const [client, s, e] of ranges) {
    for (const st of doc.store.clients.get(client) || []) {
      if (st.id.clock < e && st.id.clock + st.length > s) found.push(st)
    }
  }
  return { doc, found }
}

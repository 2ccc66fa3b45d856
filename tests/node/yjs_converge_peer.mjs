// The Yjs editor of the convergence run, one JSON request per line on stdin,
// one JSON answer per line on stdout:
//
//   {"edit": {"state": HEX|null, "content": TEXT|null, "client": N, "seed": N}}
//     -> {"whole": HEX, "diff": HEX|null, "content": TEXT}
//   A few random edits of the page's `richdoc` fragment, made on the stored
//   state (or, without one, on a fresh document filled from the page's
//   document, as the editor does): the whole state after them, the part the
//   edits added (none without a stored state) and the document as the
//   editor's JSON.
//
//   {"read": HEX|null} -> {"doc": XML, "sv": HEX, "ds": HEX, "pending": BOOL}
//   What yjs reads in a stored state: the fragment, the state vector, the
//   deletions and whether parts wait for missing ones.
import { createInterface } from 'node:readline'
import * as Y from 'yjs'
import { makeRng } from './yjs_history.mjs'

const FIELD = 'richdoc'
const WORDS = ['alpha', 'birch', 'cedar', 'delta', 'ember', 'fjord', 'café', '日記', '😀', ' ']

const hex = bytes => Buffer.from(bytes).toString('hex')
const unhex = text => new Uint8Array(Buffer.from(text, 'hex'))

// The editor's JSON of one node, as y-prosemirror reads it back.
function toJson (node) {
  if (node instanceof Y.XmlText) {
    return node.toDelta().filter(d => typeof d.insert === 'string' && d.insert.length > 0).map(d => {
      const out = { type: 'text', text: d.insert }
      const marks = Object.entries(d.attributes || {})
      if (marks.length) out.marks = marks.map(([type, attrs]) => (attrs && typeof attrs === 'object' ? { type, attrs } : { type }))
      return out
    })
  }
  const out = { type: node.nodeName }
  const attrs = node.getAttributes()
  if (Object.keys(attrs).length) out.attrs = attrs
  const content = node.toArray().flatMap(toJson)
  if (content.length) out.content = content
  return [out]
}

function docJson (frag) {
  return { type: 'doc', content: frag.toArray().flatMap(toJson) }
}

// Fills `into` (a fragment or element) with the children of a document node.
function fill (into, nodes) {
  const made = []
  for (const n of Array.isArray(nodes) ? nodes : []) {
    if (!n || typeof n !== 'object') continue
    if (n.type === 'text') {
      // Neighbouring text nodes share one text (lengths counted here: a
      // text not yet in a document cannot be read).
      const last = made[made.length - 1]
      if (!(last && last.text instanceof Y.XmlText)) made.push({ text: new Y.XmlText(), length: 0 })
      const run = made[made.length - 1]
      const attrs = {}
      for (const m of Array.isArray(n.marks) ? n.marks : []) attrs[m.type] = m.attrs || true
      const value = String(n.text || '')
      run.text.insert(run.length, value, attrs)
      run.length += value.length
      continue
    }
    const el = new Y.XmlElement(String(n.type || 'paragraph'))
    for (const [k, v] of Object.entries(n.attrs || {})) if (v !== null && v !== undefined) el.setAttribute(k, v)
    made.push(el)
    fill(el, n.content)
  }
  into.insert(0, made.map(m => (m.text instanceof Y.XmlText ? m.text : m)))
}

function paragraphs (frag) {
  return frag.toArray().filter(n => n instanceof Y.XmlElement && n.nodeName === 'paragraph')
}

function textOf (para) {
  const found = para.toArray().find(n => n instanceof Y.XmlText)
  if (found) return found
  const text = new Y.XmlText()
  para.insert(para.length, [text])
  return text
}

function words (rng) {
  let s = ''
  for (let i = 1 + rng.int(3); i > 0; i--) s += rng.pick(WORDS) + ' '
  return s
}

function newParagraph (rng) {
  const p = new Y.XmlElement('paragraph')
  const t = new Y.XmlText()
  t.insert(0, words(rng))
  p.insert(0, [t])
  return p
}

function editOnce (frag, rng) {
  const paras = paragraphs(frag)
  if (paras.length === 0) return frag.insert(frag.length, [newParagraph(rng)])
  const para = rng.pick(paras)
  switch (rng.int(5)) {
    case 0:
    case 1: {
      const t = textOf(para)
      t.insert(rng.int(t.length + 1), words(rng))
      break
    }
    case 2: {
      const t = textOf(para)
      if (t.length === 0) return t.insert(0, words(rng))
      const at = rng.int(t.length)
      t.delete(at, Math.min(t.length - at, 1 + rng.int(6)))
      break
    }
    case 3:
      frag.insert(rng.int(frag.length + 1), [newParagraph(rng)])
      break
    default:
      if (frag.length > 1) frag.delete(rng.int(frag.length), 1)
      else textOf(para).insert(0, words(rng))
  }
}

function edit ({ state, content, client, seed }) {
  const rng = makeRng(Number(seed) || 1)
  const d = new Y.Doc()
  // One editor opening, one client: as a new editor document gets its own.
  d.clientID = Number(client)
  const frag = d.getXmlFragment(FIELD)
  if (state) {
    Y.applyUpdateV2(d, unhex(state))
  } else {
    let parsed = null
    try { parsed = JSON.parse(content || '') } catch { parsed = null }
    if (parsed && parsed.type === 'doc') d.transact(() => fill(frag, parsed.content))
  }
  const before = Y.encodeStateVector(d)
  for (let n = 1 + rng.int(3); n > 0; n--) d.transact(() => editOnce(frag, rng))
  if (frag.length === 0) frag.insert(0, [newParagraph(rng)])
  const out = {
    whole: hex(Y.encodeStateAsUpdateV2(d)),
    diff: state ? hex(Y.encodeStateAsUpdateV2(d, before)) : null,
    content: JSON.stringify(docJson(frag))
  }
  d.destroy()
  return out
}

function read (state) {
  const d = new Y.Doc()
  if (state) Y.applyUpdateV2(d, unhex(state))
  const snap = Y.snapshot(d)
  const out = {
    doc: d.getXmlFragment(FIELD).toString(),
    sv: hex(Y.encodeStateVector(d)),
    ds: hex(Y.encodeSnapshotV2(snap)),
    pending: d.store.pendingStructs !== null || d.store.pendingDs !== null
  }
  d.destroy()
  return out
}

const lines = createInterface({ input: process.stdin })
for await (const line of lines) {
  let answer
  try {
    const req = JSON.parse(line)
    if (req.edit) answer = edit(req.edit)
    else if ('read' in req) answer = read(req.read)
    else answer = { error: 'unknown request' }
  } catch (e) {
    answer = { error: String(e.message || e).replace(/\n/g, ' ') }
  }
  process.stdout.write(JSON.stringify(answer) + '\n')
}

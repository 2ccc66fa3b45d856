// Prints the small yjs-made updates that the C++ unit tests hold as hex
// (tests/sync/yjs/fixtures.hpp), so they can be made again after a change.
import * as Y from 'yjs'
import { referenceFold } from './yjs_history.mjs'

const hex = u => Buffer.from(u).toString('hex')
const out = {}

// A page: a heading and a paragraph with bold text and a surrogate pair.
{
  const d = new Y.Doc()
  d.clientID = 7
  const frag = d.getXmlFragment('richdoc')
  const h = new Y.XmlElement('heading')
  h.setAttribute('level', 2)
  const ht = new Y.XmlText()
  ht.insert(0, 'Tuesday')
  h.insert(0, [ht])
  const p = new Y.XmlElement('paragraph')
  const t = new Y.XmlText()
  t.insert(0, 'Hello 😀 wörld')
  t.format(0, 5, { bold: true })
  p.insert(0, [t])
  frag.insert(0, [h, p])
  out.page = Y.encodeStateAsUpdateV2(d)
}

// Every content kind, deletions and a nested type deleted whole.
{
  const d = new Y.Doc()
  d.clientID = 300
  const meta = d.getMap('meta')
  meta.set('bin', new Uint8Array([1, 2, 255]))
  meta.set('any', { a: [1, 2.5, 'x', true, null], b: -7, c: 2 ** 40 })
  meta.set('sub', new Y.Doc({ guid: 'g1' }))
  const arr = d.getArray('list')
  arr.insert(0, [1, 'two', false])
  const frag = d.getXmlFragment('richdoc')
  const p = new Y.XmlElement('paragraph')
  const t = new Y.XmlText()
  t.insert(0, 'abcdef')
  t.insertEmbed(3, { image: 'a.png' })
  p.insert(0, [t])
  const gone = new Y.XmlElement('blockquote')
  const gt = new Y.XmlText()
  gt.insert(0, 'secret')
  gone.insert(0, [gt])
  frag.insert(0, [p, gone])
  t.delete(1, 2)
  frag.delete(1, 1)
  arr.delete(1, 1)
  out.kinds = referenceFold(null, Y.encodeStateAsUpdateV2(d))
}

// A dependency arriving later: B's insert into A's text.
{
  const a = new Y.Doc()
  a.clientID = 1
  const b = new Y.Doc()
  b.clientID = 2
  const ups = []
  a.on('updateV2', u => ups.push(u))
  const t = new Y.XmlText()
  const p = new Y.XmlElement('paragraph')
  p.insert(0, [t])
  a.getXmlFragment('richdoc').insert(0, [p])
  t.insert(0, 'abc')
  Y.applyUpdateV2(b, Y.encodeStateAsUpdateV2(a))
  b.on('updateV2', u => ups.push(u))
  b.getXmlFragment('richdoc').get(0).get(0).insert(1, 'X')
  out.dep_base = Y.encodeStateAsUpdateV2(a)
  out.dep_child = ups[ups.length - 1]
  out.dep_pending = referenceFold(null, out.dep_child)
}

for (const [k, v] of Object.entries(out)) console.log(k, hex(v))

// Benchmark data for bench/journal's growth run: one page of about 50 KB of
// text in the editor's `richdoc` fragment, then one word typed per step;
// writes the editor's whole state after each step as state-N.bin (N from
// 0), as the editor sends it with every save.
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import * as Y from 'yjs'

const [out, countArg] = process.argv.slice(2)
if (!out || !countArg) {
  console.error('usage: node yjs_growth.mjs OUTDIR COUNT')
  process.exit(2)
}
mkdirSync(out, { recursive: true })
const doc = new Y.Doc()
doc.clientID = 7
const frag = doc.getXmlFragment('richdoc')
const line = 'the morning walk went long and the plan for the week changed twice before coffee was done '
doc.transact(() => {
  let size = 0
  for (let i = 0; size < 50 * 1024; i++) {
    const p = new Y.XmlElement('paragraph')
    const t = new Y.XmlText()
    t.insert(0, line + line + i)
    p.insert(0, [t])
    frag.insert(frag.length, [p])
    size += 2 * line.length + 40
  }
})
const first = frag.get(0).get(0)
for (let n = 0; n < Number(countArg); n++) {
  if (n > 0) first.insert(first.length, ' w' + n)
  writeFileSync(join(out, `state-${n}.bin`), Y.encodeStateAsUpdateV2(doc))
}

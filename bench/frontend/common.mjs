// What the front-end benchmarks share: the bench page's build, the page
// harness, small statistics.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const frontend = join(here, '..', '..', 'frontend');
const requireFrontend = createRequire(join(frontend, 'package.json'));
export const { chromium } = requireFrontend('playwright-core');

export function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const quantile = (v, q) => {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * (s.length - 1) + 0.5))];
};
export const median = (v) => quantile(v, 0.5);

// `minify: false` keeps the function names a profile shows.
export async function buildPage(outDir, { minify = true } = {}) {
  const vite = await import(pathToFileURL(requireFrontend.resolve('vite')).href);
  const { svelte } = await import(pathToFileURL(requireFrontend.resolve('@sveltejs/vite-plugin-svelte')).href);
  // The page's own imports resolve from the front end's packages, one copy
  // of each, as the editor's do.
  const pm = join(frontend, 'node_modules', '@tiptap', 'pm', 'dist');
  await vite.build({
    configFile: false,
    root: join(here, 'typing_page'),
    logLevel: 'warn',
    plugins: [svelte({ configFile: false })],
    resolve: {
      alias: [
        { find: /^@tiptap\/pm\/(\w+)$/, replacement: `${pm}/$1/index.js` },
        { find: /^prosemirror-schema-basic$/, replacement: join(frontend, 'node_modules', 'prosemirror-schema-basic', 'dist', 'index.js') },
        { find: /^svelte$/, replacement: join(frontend, 'node_modules', 'svelte', 'src', 'index-client.js') },
      ],
    },
    build: { outDir, emptyOutDir: true, target: 'es2022', minify, modulePreload: { polyfill: false }, chunkSizeWarningLimit: 1e9 },
  });
}

export async function startHarness(bin, dataDir, pageDir) {
  const proc = spawn(bin, ['--data-dir', dataDir, '--page', pageDir], { stdio: ['pipe', 'pipe', 'ignore'] });
  const port = await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).on('line', (l) => {
      const m = /^port (\d+)$/.exec(l);
      if (m) resolve(Number(m[1]));
    });
    proc.on('exit', (code) => reject(new Error(`the harness ended (${code})`)));
  });
  const base = `http://127.0.0.1:${port}`;
  const invoke = async (cmd, args) => {
    const r = await fetch(`${base}/invoke`, { method: 'POST', body: JSON.stringify({ cmd, args: JSON.stringify(args) }) + '\n' });
    const a = await r.json();
    if (!a.ok) throw new Error(a.error);
    return a.value;
  };
  const stop = async () => {
    if (proc.exitCode !== null) return;
    proc.stdin.end();
    await Promise.race([new Promise((r) => proc.once('exit', r)), sleep(5000)]);
    if (proc.exitCode === null) proc.kill('SIGKILL');
  };
  return { proc, base, invoke, stop };
}

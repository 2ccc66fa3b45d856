// The folder export benchmark's page: the real export driver, and the
// reference that replays the same native writes with every file already
// rendered. Each answers its time and the peak of the page's heap.
import { exportToFolder, imagePath, README, readmeText } from '../../../frontend/views/export/driver';
import { folderLayout, type ExportData } from '../../../frontend/views/export/layout';
import {
  export_trail_folder_copy_image,
  export_trail_folder_list_data,
  export_trail_folder_prepare,
  export_trail_folder_write,
} from '../../../frontend/shell/commands';

interface Run {
  ms: number;
  heapBefore: number;
  heapPeak: number;
  pages: number;
  files: number;
}

const heap = () => (performance as unknown as { memory?: { usedJSHeapSize: number } }).memory?.usedJSHeapSize ?? 0;
const collect = () => (globalThis as unknown as { gc?: () => void }).gc?.();

// Samples the heap whenever the event loop is free (between native answers).
function sampler() {
  let peak = heap();
  const timer = setInterval(() => (peak = Math.max(peak, heap())), 2);
  return () => {
    clearInterval(timer);
    return Math.max(peak, heap());
  };
}

async function ours(target: string): Promise<Run> {
  collect();
  const heapBefore = heap();
  const stop = sampler();
  const t0 = performance.now();
  const r = await exportToFolder(target, false);
  const ms = performance.now() - t0;
  return { ms, heapBefore, heapPeak: stop(), pages: r.pageCount, files: 0 };
}

async function reference(target: string): Promise<Run> {
  // Rendered before the clock starts; the data answer is dropped.
  let data: ExportData | null = (await export_trail_folder_list_data()) as ExportData;
  const layout = folderLayout(data);
  const trails = data.lineages.length;
  data = null;
  const images: [string, string][] = [];
  for (const [name, src] of layout.images) {
    const path = await imagePath(src);
    if (path !== null) images.push([path, name]);
  }
  collect();
  const heapBefore = heap();
  const stop = sampler();
  const t0 = performance.now();
  await export_trail_folder_prepare(target, false);
  for (const f of layout.files) await export_trail_folder_write(target, f.path, f.text);
  let copied = 0;
  for (const [path, name] of images) if (await export_trail_folder_copy_image(target, path, name)) copied++;
  await export_trail_folder_write(target, README, readmeText(layout.pageCount, trails, copied, null));
  const ms = performance.now() - t0;
  return { ms, heapBefore, heapPeak: stop(), pages: layout.pageCount, files: layout.files.length };
}

(window as unknown as { __bench: unknown }).__bench = { ours, reference };
document.body.dataset.ready = 'true';

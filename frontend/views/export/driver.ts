// The folder export: one data request, the layout built in the page, then
// the native side copies the file attachments, writes every file, copies
// the images and, last, the README with the number of images the folder
// holds for this run (copied now, or left from an earlier export into it).
// The first failing command ends the export with its error; what was
// written before it stays.
import {
  attachment_local_src,
  export_trail_folder_copy_image,
  export_trail_folder_list_data,
  export_trail_folder_prepare,
  export_trail_folder_write,
} from '../../shell/commands';
import { host } from '../../shell/host';
import { readmeMarkdown } from '../../editor/markdown';
import type { ExportProgress } from '../../shell/exporter';
import { FILES, folderLayout, type ExportData, type ImageSource } from './layout';

export const README = 'README.md';

export interface FolderExportResult {
  pageCount: number;
  trailCount: number;
  imageCount: number;
  skippedOrphanPins: number;
  folderPath: string;
  tookMs: number;
}

// The local file behind an image, or null when there is none to read.
export async function imagePath(src: ImageSource): Promise<string | null> {
  if (src.kind === 'path') return src.path;
  try {
    return (await attachment_local_src(src.blobHash)) || null;
  } catch {
    return null;
  }
}

export async function shellVersion(): Promise<string | null> {
  try {
    const v = await host()?.app?.getVersion();
    return typeof v === 'string' && v !== '' ? v : null;
  } catch {
    return null;
  }
}

export function readmeText(pageCount: number, trailCount: number, imageCount: number | string, version: string | null, now = new Date()): string {
  return readmeMarkdown({ exportedAt: now.toISOString(), pageCount, trailCount, imageCount, version });
}

export async function exportToFolder(
  targetDir: string,
  overwrite: boolean,
  onProgress: (p: ExportProgress) => void = () => {},
): Promise<FolderExportResult> {
  const started = Date.now();
  const data = (await export_trail_folder_list_data()) as ExportData;
  await export_trail_folder_prepare(targetDir, overwrite);
  // File attachments are copied first, so a page links only those the folder holds.
  let layout = folderLayout(data);
  const held = new Set<string>();
  for (const [name, src] of layout.attachments) {
    const path = await imagePath(src);
    if (path !== null && (await export_trail_folder_copy_image(targetDir, path, name, FILES))) held.add(name);
  }
  if (held.size < layout.attachments.size) layout = folderLayout(data, (name) => held.has(name));
  const total = data.pages.length;
  for (const file of layout.files) {
    await export_trail_folder_write(targetDir, file.path, file.text);
    if (file.progress !== undefined) onProgress({ pageCount: file.progress, totalPageCount: total });
  }
  let imageCount = 0;
  for (const [name, src] of layout.images) {
    const path = await imagePath(src);
    if (path === null) continue;
    if (await export_trail_folder_copy_image(targetDir, path, name)) imageCount++;
  }
  const trailCount = data.lineages.length;
  const readme = readmeText(layout.pageCount, trailCount, imageCount, await shellVersion());
  await export_trail_folder_write(targetDir, README, readme);
  return {
    pageCount: layout.pageCount,
    trailCount,
    imageCount,
    skippedOrphanPins: data.skipped_orphan_pin_count ?? 0,
    folderPath: targetDir,
    tookMs: Date.now() - started,
  };
}

// The single-archive form of the folder export: the same layout, handed to
// the native side in one call that packs it. The README's image count is a
// placeholder the native side fills with the number it packed.
import { export_trail_folder_list_data, export_trail_zip_share } from '../../shell/commands';
import { folderLayout, type ExportData } from './layout';
import { imagePath, README, readmeText, shellVersion } from './driver';

export const IMAGE_COUNT_PLACEHOLDER = 'IMAGE_COUNT_PACKED';

export interface ArchiveShareResult {
  pageCount: number;
  trailCount: number;
  imageCount: number;
}

export async function shareArchive(): Promise<ArchiveShareResult> {
  const data = (await export_trail_folder_list_data()) as ExportData;
  const layout = folderLayout(data);
  const images: { srcPath: string; destFilename: string }[] = [];
  for (const [name, src] of layout.images) {
    const path = await imagePath(src);
    if (path !== null) images.push({ srcPath: path, destFilename: name });
  }
  const trailCount = data.lineages.length;
  const files = layout.files.map((f) => ({ path: f.path, content: f.text }));
  const readme = { path: README, content: readmeText(layout.pageCount, trailCount, IMAGE_COUNT_PLACEHOLDER, await shellVersion()) };
  const answer = (await export_trail_zip_share(files, images, readme)) as unknown;
  const packed = typeof answer === 'object' && answer !== null ? (answer as { imageCount?: unknown }).imageCount : undefined;
  return { pageCount: layout.pageCount, trailCount, imageCount: typeof packed === 'number' ? packed : 0 };
}

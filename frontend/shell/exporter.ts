// Where the folder export plugs into the "export to folder" row. The
// export itself lays out every file in the page; until it is registered the
// row fails with a plain text.

export interface ExportProgress {
  pageCount: number;
  totalPageCount: number;
}
export interface ExportSummary {
  pageCount: number;
  trailCount: number;
}

const counted = (n: number, one: string) => `${n} ${n === 1 ? one : `${one}s`}`;

/** "exported 1 page across 2 trails" */
export function exportedText(s: ExportSummary): string {
  return `exported ${counted(s.pageCount, 'page')} across ${counted(s.trailCount, 'trail')}`;
}

export type FolderExporter = (
  targetDir: string,
  overwrite: boolean,
  onProgress: (p: ExportProgress) => void,
) => Promise<ExportSummary>;

let exporter: FolderExporter | null = null;

export function setFolderExporter(fn: FolderExporter | null): void {
  exporter = fn;
}

export function folderExporter(): FolderExporter {
  return exporter ?? (() => Promise.reject('the folder export is not available in this build'));
}

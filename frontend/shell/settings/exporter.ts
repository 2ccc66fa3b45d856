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

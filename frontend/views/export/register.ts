// Plugs the folder export into the settings panel's "export to folder" row.
// The export (with the Markdown writer and the editor's schema) is fetched
// when it runs, so the entry script never parses it.
import { setFolderExporter } from '../../shell/exporter';

setFolderExporter((targetDir, overwrite, onProgress) =>
  import('./driver').then((m) => m.exportToFolder(targetDir, overwrite, onProgress)),
);

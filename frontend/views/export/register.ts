// Plugs the folder export into the settings panel's "export to folder" row.
import { setFolderExporter } from '../../shell/exporter';
import { exportToFolder } from './driver';

setFolderExporter(exportToFolder);

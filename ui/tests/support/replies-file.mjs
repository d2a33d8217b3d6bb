// The command harness's replies hold this run's ports, paths and times, so they are written into
// the build folder, never into the source tree. MIRVEK_REPLIES names another file.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));

export const REPLIES_FILE = path.resolve(process.env.MIRVEK_REPLIES || path.join(HERE, '../../../build/ui/replies.json'));

// Pictures the browser tests take for a person to look at: the build folder's screenshots, or
// MIRVEK_SCREENSHOTS.
export const SCREENSHOTS_DIR = path.resolve(process.env.MIRVEK_SCREENSHOTS || path.join(HERE, '../../../build/screenshots'));

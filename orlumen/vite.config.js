// Builds the light studio into the launcher's build folder (ORLUMEN_OUT_DIR);
// the launcher embeds the result under /orlumen/. Fonts and the logo are the
// main page's own files, copied so the app's folder is whole.
import { defineConfig } from 'vite';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = process.env.ORLUMEN_OUT_DIR || path.join(here, 'dist');

function shareLauncherFiles() {
  return {
    name: 'orlumen-launcher-files',
    closeBundle() {
      const copy = (from, to) => {
        fs.mkdirSync(path.dirname(path.join(outDir, to)), { recursive: true });
        fs.copyFileSync(path.join(here, '..', 'ui', from), path.join(outDir, to));
      };
      copy('fonts/Geist.woff2', 'fonts/Geist.woff2');
      copy('fonts/GeistMono.woff2', 'fonts/GeistMono.woff2');
      copy('assets/logo-mark.png', 'logo-mark.png');
    },
  };
}

export default defineConfig({
  base: './',
  define: {
    __ORLUMEN_CATALOG__: JSON.stringify(process.env.ORLUMEN_CATALOG_BASE || 'https://ombrevale.com.br/orlumen/'),
  },
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: 'assets',
    chunkSizeWarningLimit: 4000,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  plugins: [shareLauncherFiles()],
});

/// <reference types="vitest/config" />
// Builds the page into web/dist: index.html (with the token placeholder the server fills in),
// scripts and styles under assets/, the fonts under fonts/ and our avatars under avatars/.
import { copyFileSync, mkdirSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createLogger, defineConfig, type Plugin } from 'vite';

const here = dirname(fileURLToPath(import.meta.url));

// Only the subsets and styles the page uses: Latin (with the extension for names), Cyrillic and
// Greek, one variable-weight file each.
export const FONT_FILES = [
  'inter-latin-wght-normal.woff2',
  'inter-latin-wght-italic.woff2',
  'inter-latin-ext-wght-normal.woff2',
  'inter-cyrillic-wght-normal.woff2',
  'inter-cyrillic-wght-italic.woff2',
  'inter-greek-wght-normal.woff2',
  'inter-greek-wght-italic.woff2',
];

function copyStatic(): Plugin {
  return {
    name: 'kelvory-copy-static',
    apply: 'build',
    writeBundle(options) {
      const out = options.dir ?? join(here, 'dist');
      const fonts = join(out, 'fonts');
      mkdirSync(fonts, { recursive: true });
      const src = join(here, 'node_modules/@fontsource-variable/inter/files');
      for (const f of FONT_FILES) copyFileSync(join(src, f), join(fonts, f));
      const avatars = join(out, 'avatars');
      mkdirSync(avatars, { recursive: true });
      for (const f of readdirSync(join(here, 'avatars'))) {
        if (f.endsWith('.svg')) copyFileSync(join(here, 'avatars', f), join(avatars, f));
      }
    },
  };
}

// The fonts are referenced by their served address (/fonts/...) and copied by the plugin above;
// Vite's note that it cannot resolve them at build time is expected and left out.
const logger = createLogger();
const warn = logger.warn;
logger.warn = (msg, opts) => {
  if (msg.includes("didn't resolve at build time")) return;
  warn(msg, opts);
};

export default defineConfig({
  base: '/',
  customLogger: logger,
  publicDir: 'public',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    target: 'es2020',
    sourcemap: false,
  },
  plugins: [copyStatic()],
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
  },
});

import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { defineConfig } from 'vite';

// The display face's licence (SIL Open Font License) goes wherever the face goes: beside it
// among the built pages, and so into the program with them.
function fontLicence() {
  const require = createRequire(import.meta.url);
  return {
    name: 'font-licence',
    generateBundle() {
      this.emitFile({
        type: 'asset',
        fileName: 'assets/bodoni-moda-OFL.txt',
        source: readFileSync(require.resolve('@fontsource/bodoni-moda/LICENSE'), 'utf8'),
      });
    },
  };
}

// The version has one source, the project's VERSION in the top CMakeLists.txt, which also makes
// the core's and the shell's; the pages' own demonstrations show the same one.
function projectVersion() {
  const text = readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8');
  const found = /project\(\s*quorvane\s+VERSION\s+([0-9.]+)/.exec(text);
  if (!found) throw new Error('The top CMakeLists.txt names no project VERSION');
  return found[1];
}

// The shell embeds exactly the files of this build and names them in its page store, so every
// output file keeps a stable name: no content hashes, no extra chunks, no inlined assets, no
// public folder.
export default defineConfig({
  base: './',
  publicDir: false,
  plugins: [fontLicence()],
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  define: { __QV_VERSION__: JSON.stringify(projectVersion()) },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // Preload links would only add a helper to every dynamic import of the shell modules.
    modulePreload: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          include: ['src/lib/**/*.test.{js,jsx}', 'src/*.test.{js,jsx}', 'src/shell/**/*.test.js'],
          environment: 'node',
        },
      },
      {
        extends: true,
        test: {
          name: 'components',
          include: ['src/pages/**/*.test.{js,jsx}', 'src/components/**/*.test.{js,jsx}'],
          environment: 'jsdom',
          setupFiles: ['src/testing/settle.js'],
        },
      },
      {
        extends: true,
        test: {
          name: 'browser',
          include: ['tests/browser/**/*.test.js'],
          environment: 'node',
          testTimeout: 60000,
          hookTimeout: 60000,
          fileParallelism: false,
        },
      },
    ],
  },
});

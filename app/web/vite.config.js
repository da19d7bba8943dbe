import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { defineConfig, runnerImport } from 'vite';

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

// The main window draws its first look from no view while its first view is read. Written into
// its page, the first look is drawn as soon as the page and stylesheet are in, where it waited
// for the page script (87 KB) to be fetched, parsed and run; the script's first render takes the
// elements over as they are. The markup is the page's own first render (src/firstDrawing.jsx),
// so nothing is written twice. The script proper (app.js) runs only once that drawing is on
// screen (see src/main.jsx); the page asks for it ahead so that it is in by then. The popover
// shares the script but must not show the main window's first look: it gets the page as it was,
// as popover.html.
const ROOT = '<div id="root"></div>';
function firstDrawing(define) {
  return {
    name: 'first-drawing',
    apply: 'build',
    generateBundle: {
      order: 'post',
      async handler(_options, bundle) {
        const page = bundle['index.html'];
        const html = page && String(page.source);
        if (!html || !html.includes(ROOT)) throw new Error(`the built index.html holds no ${ROOT}`);
        const { module } = await runnerImport('/src/firstDrawing.jsx', {
          configFile: false,
          root: fileURLToPath(new URL('.', import.meta.url)),
          logLevel: 'error',
          esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
          define,
        });
        const markup = module.firstDrawing();
        if (!markup) throw new Error('the main window draws nothing without a view');
        this.emitFile({ type: 'asset', fileName: 'popover.html', source: html });
        page.source = html
          .replace(ROOT, `<div id="root">${markup}</div>`)
          .replace('<link rel="stylesheet"', '<link rel="modulepreload" crossorigin href="./assets/app.js">\n    <link rel="stylesheet"');
      },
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
const define = { __QV_VERSION__: JSON.stringify(projectVersion()) };

export default defineConfig({
  base: './',
  publicDir: false,
  plugins: [fontLicence(), firstDrawing(define)],
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  define,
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

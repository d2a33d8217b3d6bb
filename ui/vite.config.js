import { defineConfig } from 'vite';

// The shell embeds dist/ as a table of files: one page, one bundle, one stylesheet and the fonts.
// Nothing may be inlined (the page's policy allows no inline script and the table lists files),
// and nothing may be split, so the bundle is the only script besides theme-init.js.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    target: 'chrome102',
    cssTarget: 'chrome102',
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/[name]-[hash].js',
        // The one stylesheet is named after the page, like the bundle.
        assetFileNames: (asset) =>
          (asset.names ?? [asset.name]).some((n) => n && n.endsWith('.css'))
            ? 'assets/index-[hash][extname]'
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
});

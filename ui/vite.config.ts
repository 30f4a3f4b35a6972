import { defineConfig } from 'vite';
import { resolve } from 'node:path';

// The build output becomes the program's compiled-in asset table: one script, one style sheet, the
// seven fonts and the icon, each named by an eight-character content hash.
export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  resolve: {
    alias: { '@fonts': resolve(process.env.TC_FONTS_DIR ?? resolve(__dirname, '.fonts')) },
  },
  build: {
    outDir: process.env.TC_PAGE_OUT_DIR ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});

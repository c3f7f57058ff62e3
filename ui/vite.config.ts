import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The five faces keep a short stable stem ("ibm-plex-sans-400") so the asset names say what they hold.
function assetName(info: { names?: string[] }): string {
  const name = info.names?.[0] ?? "";
  const face = /^(ibm-plex-(?:sans|mono))-latin-(\d00)-normal\.woff2$/.exec(name);
  if (face) return `assets/${face[1]}-${face[2]}-[hash][extname]`;
  // The one style sheet is named after the page's entry, like the script.
  if (name === "style.css") return "assets/index-[hash][extname]";
  return "assets/[name]-[hash][extname]";
}

export default defineConfig({
  plugins: [react()],
  resolve: {
    alias: { "@fontsource": resolve(__dirname, "node_modules/@fontsource") },
  },
  server: { port: 5173, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The page policy admits fonts only from the application's own origin, so nothing may become a data: URL.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    target: "es2022",
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: assetName,
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test-setup.ts"],
    include: ["src/**/*.test.{ts,tsx}", "scripts/**/*.test.ts"],
    css: false,
  },
});

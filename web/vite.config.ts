import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// Relative asset paths: the shell serves the built files from its own scheme, not from a web root.
export default defineConfig({
  base: "./",
  plugins: [react()],
  // The HLS library is one chunk of its own, fetched only when a stream plays.
  build: { outDir: "dist", emptyOutDir: true, target: "es2021", assetsInlineLimit: 0, chunkSizeWarningLimit: 700 },
  test: { include: ["src/**/*.test.ts", "../extension/src/**/*.test.ts"], environment: "node" },
});

// bench/web-list's measurement: the list of 100,000 downloads scrolled as web/e2e/biglist.mjs
// scrolls it, RUNS times in headless Chromium, with the processor time of the longest task on the
// page's main thread (from the browser's trace) against its goal. The browser check counts the
// work; this is where its time is judged.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { BASE_OF, COUNT, scrollBigList } from "./biglist.mjs";

const LONGEST_TASK_GOAL_MS = 50;
const runs = Number(process.env.RUNS ?? 3);
const here = fileURLToPath(new URL(".", import.meta.url));
const dist = resolve(here, "../dist");
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

const server = createServer(async (req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
  const file = join(dist, path === "/" ? "index.html" : path);
  try {
    const body = await readFile(file);
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" }).end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox"],
});
const longest = [];
try {
  for (let run = 0; run < runs; run += 1) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    BASE_OF.set(context, `http://127.0.0.1:${server.address().port}/`);
    const seen = await scrollBigList(context);
    await seen.page.close();
    await context.close();
    longest.push(seen.cpu.longest);
    console.log(
      `run ${run + 1}: longest task ${seen.cpu.longest.toFixed(1)} ms of processor time (of ${seen.cpu.tasks}), ` +
        `worst frame gap ${seen.frames.worst.toFixed(1)} ms, ${seen.frames.frames} frames`,
    );
  }
} finally {
  await browser.close();
  server.close();
}
const median = [...longest].sort((a, b) => a - b)[Math.floor(longest.length / 2)];
const met = median <= LONGEST_TASK_GOAL_MS ? "met" : "missed";
console.log(`goal longest-task-scrolling-${COUNT}: ${median.toFixed(1)} ms (target ${LONGEST_TASK_GOAL_MS} ms) ${met}`);

// A list of 100,000 downloads in the main window: it scrolls with the wheel and the keys while a
// few rows make progress, with no task on the page's main thread over 50 ms, and keeps its
// selection, sort, filters and the grid's row numbers. The figures are printed so that a run can be
// compared with an earlier one.
import { join } from "node:path";

const COUNT = 100_000;
// Generous against what the list needs (a few ms a frame). It bounds the processor time of each
// task on the page's thread, read from the browser's trace: a busy machine that keeps the page
// waiting makes frames late but not longer, so the check holds there too. The wall-clock gaps
// between frames are printed beside it.
const LONGEST_TASK_MS = 50;

// Runs in the page: from now on, the longest gap between two animation frames and the longest
// task (in wall time) the browser reports.
function startFrameWatch() {
  const w = { worst: 0, longest: 0, frames: 0, on: true };
  window.__frameWatch = w;
  let last = performance.now();
  const loop = (t) => {
    if (!w.on) return;
    w.worst = Math.max(w.worst, t - last);
    w.frames += 1;
    last = t;
    requestAnimationFrame(loop);
  };
  requestAnimationFrame((t) => {
    last = t;
    requestAnimationFrame(loop);
  });
  const seen = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) w.longest = Math.max(w.longest, e.duration);
  });
  seen.observe({ type: "longtask" });
  w.stop = () => {
    w.on = false;
    seen.disconnect();
    return { worst: w.worst, longest: w.longest, frames: w.frames };
  };
}

// The most processor time one task took on a page's main thread, in ms, from a Chromium trace.
function longestTaskCpu(traceText) {
  const trace = JSON.parse(traceText);
  const events = trace.traceEvents ?? trace;
  const mains = new Set(
    events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`),
  );
  let longest = 0;
  let tasks = 0;
  for (const e of events) {
    if (e.ph !== "X" || typeof e.tdur !== "number" || !mains.has(`${e.pid}:${e.tid}`)) continue;
    if (e.name !== "ThreadControllerImpl::RunTask" && e.name !== "RunTask") continue;
    tasks += 1;
    longest = Math.max(longest, e.tdur / 1000);
  }
  return { longest, tasks };
}

const nextFrame = (page) => page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => ok())));

export async function bigListSteps({ context, base, step, expect, shots }) {
  await step("a list of 100,000 scrolls without a long task and keeps its selection, sort and row numbers", async () => {
    const w = await context.newPage();
    await w.addInitScript((count) => {
      window.__ZORV_MOCK__ = { bulk: count, tickMs: 250 };
    }, COUNT);
    const browser = context.browser();
    try {
      await w.goto(base);
      await w.getByText(`${COUNT} in list`).waitFor();
      const drawn = await w.locator(".row").count();
      // Let the first paint and the running downloads' first progress settle.
      await w.waitForTimeout(300);

      await browser.startTracing(w, { categories: ["toplevel"] });
      await w.evaluate(startFrameWatch);
      const body = w.locator(".list-body");
      const box = await body.boundingBox();
      await w.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      for (let i = 0; i < 20; i += 1) {
        await w.mouse.wheel(0, 1500);
        await nextFrame(w);
      }
      await body.focus();
      await w.keyboard.press("End");
      await w.locator(".row.selected").waitFor();
      const endIndex = await w.locator(".row.selected").getAttribute("aria-rowindex");
      for (let i = 0; i < 8; i += 1) {
        await w.keyboard.press("PageUp");
        await nextFrame(w);
      }
      await w.keyboard.press("Home");
      for (let i = 0; i < 8; i += 1) {
        await w.keyboard.press("PageDown");
        await nextFrame(w);
      }
      for (let i = 0; i < 8; i += 1) {
        await w.keyboard.press("ArrowDown");
        await nextFrame(w);
      }
      // Every row selected, and the list scrolled back up while progress keeps coming.
      await w.keyboard.press("Control+a");
      await w.getByText(`${COUNT} selected`).waitFor();
      for (let i = 0; i < 12; i += 1) {
        await w.mouse.wheel(0, -1500);
        await nextFrame(w);
      }
      await w.waitForTimeout(500); // two more progress ticks with the list at rest
      const frames = await w.evaluate(() => window.__frameWatch.stop());
      const cpu = longestTaskCpu((await browser.stopTracing()).toString("utf8"));
      console.log(
        `     scrolling ${COUNT} rows: longest task ${cpu.longest.toFixed(1)} ms of processor time (of ${cpu.tasks}); ` +
          `worst frame gap ${frames.worst.toFixed(1)} ms, longest task in wall time ${frames.longest.toFixed(0)} ms, ${frames.frames} frames`,
      );
      await w.screenshot({ path: join(shots, "big-list.png") });
      expect(frames.frames > 30, "frames were drawn while scrolling");
      expect(cpu.tasks > 100, "the trace holds the page's tasks");
      expect(cpu.longest <= LONGEST_TASK_MS, `a task took ${cpu.longest.toFixed(1)} ms, over ${LONGEST_TASK_MS} ms`);
      expect(drawn > 10 && drawn < 120, `only the rows in view are drawn (${drawn})`);
      expect((await w.getByRole("grid").getAttribute("aria-rowcount")) === String(COUNT + 1), "the grid counts its rows with the header row");
      expect(endIndex === String(COUNT + 1), `End selects the last row and shows it (${endIndex})`);

      // A shift-click far from the anchor takes the whole range between them.
      await body.focus();
      await w.keyboard.press("Home");
      await w.keyboard.press("End");
      const endId = Number(await w.locator(".row.selected").getAttribute("data-id"));
      expect(endId === 1000 + COUNT - 1, "the last row in the list's own order");
      await w.keyboard.press("Home");
      await body.evaluate((el) => (el.scrollTop = el.scrollHeight));
      await w.locator(`.row[data-id="${endId}"]`).click({ modifiers: ["Shift"] });
      await w.getByText(`${COUNT} selected`).waitFor();
      await w.locator(`.row[data-id="${endId - 1}"]`).click({ modifiers: ["Control"] });
      await w.getByText(`${COUNT - 1} selected`).waitFor();
      // The context menu of a row in the selection keeps the selection and speaks of all of it.
      await w.locator(`.row[data-id="${endId}"]`).click({ button: "right" });
      await w.locator(".popup .menu-item", { hasText: "Copy URLs" }).waitFor();
      await w.keyboard.press("Escape");
      await w.getByText(`${COUNT - 1} selected`).waitFor();

      // Asked to delete every row, the question names a few of them, not 100,000.
      await body.focus();
      await w.keyboard.press("Control+a");
      await w.getByText(`${COUNT} selected`).waitFor();
      const asked = Date.now();
      await w.keyboard.press("Delete");
      const question = w.getByRole("dialog", { name: "Delete downloads" });
      await question.getByText(`Remove ${COUNT} downloads from the list?`).waitFor();
      console.log(`     the question to delete them all: ${Date.now() - asked} ms`);
      const listed = await question.locator(".names li").count();
      expect(listed > 10 && listed < 1000, `the question lists ${listed} names`);
      await w.keyboard.press("Escape");
      await question.waitFor({ state: "detached" });

      // Sorting and a category filter take the whole list; their time is printed, not bounded.
      await body.evaluate((el) => (el.scrollTop = 0));
      const timed = async (what, act, done, arg) => {
        const t0 = Date.now();
        await act();
        await w.waitForFunction(done, arg);
        console.log(`     ${what}: ${Date.now() - t0} ms`);
      };
      await timed(
        "sort by name, descending",
        async () => {
          const head = w.locator('.hcell[data-col="name"]');
          await head.click();
          await head.click();
        },
        () => document.querySelector('.row[aria-rowindex="2"] .col-name')?.textContent === "file-099999.pdf",
      );
      const music = Math.ceil((COUNT - 4) / 6); // every sixth file is a .flac, from the fifth on
      await timed(
        "the Music category",
        () => w.locator(".sidepanel .node", { hasText: "Music" }).click(),
        (n) => document.querySelector(".list")?.getAttribute("aria-rowcount") === String(n + 1),
        music,
      );
      const names = await w.locator(".row .col-name").allInnerTexts();
      expect(names.every((n) => n.endsWith(".flac")), "only music in the Music category");
      expect(JSON.stringify(names) === JSON.stringify([...names].sort().reverse()), "still sorted by name, descending");
      expect((await w.locator(".row").first().getAttribute("aria-rowindex")) === "2", "the first row is the grid's second");
    } finally {
      await w.close();
    }
  });
}

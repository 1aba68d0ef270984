// A list of 100,000 downloads in the main window: it scrolls with the wheel and the keys while a
// few rows make progress, and keeps its selection, sort, filters and the grid's row numbers. What
// keeps it fast on any machine is checked as counts, never as times: the rows in the page stay
// those in view, and neither a progress tick nor a scroll filters, sorts, compares or counts the
// whole list again. The processor time of the longest task is bench/web-list's goal; here it is
// printed only, beside the frame gaps, so that a run can be compared with an earlier one.
import { join } from "node:path";

export const COUNT = 100_000;

// Runs in the page: from now on, the longest gap between two animation frames and the longest
// task (in wall time) the browser reports.
function startFrameWatch() {
  const w = { worst: 0, longest: 0, frames: 0, on: true, mostRows: 0, added: 0 };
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
  const body = document.querySelector(".list-body");
  const rows = new MutationObserver((records) => {
    for (const r of records)
      for (const n of r.addedNodes) if (n instanceof Element && n.classList.contains("row")) w.added += 1;
    w.mostRows = Math.max(w.mostRows, body.querySelectorAll(".row").length);
  });
  rows.observe(body, { childList: true, subtree: true });
  w.stop = () => {
    w.on = false;
    seen.disconnect();
    rows.disconnect();
    return { worst: w.worst, longest: w.longest, frames: w.frames, mostRows: w.mostRows, added: w.added };
  };
}

// The most processor time one task took on a page's main thread, in ms, from a Chromium trace.
export function longestTaskCpu(traceText) {
  const trace = JSON.parse(traceText);
  const events = trace.traceEvents ?? trace;
  const mains = new Set(
    events
      .filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain")
      .map((e) => `${e.pid}:${e.tid}`),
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

/**
 * Opens the mock back end's list of COUNT downloads in a new page of `context` and scrolls through
 * it with the wheel and the keys, every row selected at the end, while progress keeps coming.
 * Answers the page (still open: the caller closes it), what the page's work counters and the
 * frame watch saw, and the longest task's processor time from a Chromium trace.
 */
export async function scrollBigList(context) {
  const w = await context.newPage();
  await w.addInitScript((count) => {
    window.__ZORV_MOCK__ = { bulk: count, tickMs: 250 };
  }, COUNT);
  const browser = context.browser();
  await w.goto(BASE_OF.get(context));
  await w.getByText(`${COUNT} in list`).waitFor();
  const drawn = await w.locator(".row").count();
  const work = () => w.evaluate(() => JSON.parse(JSON.stringify(window.__zorvWork)));
  // The view worked out after a merge, whichever way: patched, compared or rebuilt.
  const views = (x) => x.view.patched + x.view.compared + x.view.rebuilt;
  const ticked = async (from) =>
    w.waitForFunction(
      (n) => {
        const v = window.__zorvWork.view;
        return v.patched + v.compared + v.rebuilt >= n;
      },
      views(from) + 2,
      { polling: 50 },
    );
  // Two progress ticks merged before the counting starts, so the first paint is behind it.
  await ticked(await work());

  await browser.startTracing(w, { categories: ["toplevel"] });
  await w.evaluate(startFrameWatch);
  const before = await work();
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
  const scrolled = await work();
  // Two more progress ticks with the list at rest: they add no row to the page.
  const restingFrom = await w.evaluate(() => window.__frameWatch.added);
  await ticked(scrolled);
  const resting = (await w.evaluate(() => window.__frameWatch.added)) - restingFrom;
  const after = await work();
  const frames = await w.evaluate(() => window.__frameWatch.stop());
  const cpu = longestTaskCpu((await browser.stopTracing()).toString("utf8"));
  const delta = (pick) => pick(after) - pick(before);
  return {
    page: w,
    drawn,
    endIndex,
    frames,
    cpu,
    resting,
    rebuilt: delta((x) => x.view.rebuilt),
    compared: delta((x) => x.view.compared),
    patched: delta((x) => x.view.patched),
    recounted: delta((x) => x.counts.recounted),
  };
}

// The address each context's pages load, set by whoever made the context.
export const BASE_OF = new WeakMap();

export async function bigListSteps({ context, base, step, expect, shots }) {
  await step(
    "a list of 100,000 scrolls with only the rows in view in the page, no walk of the whole list, and keeps its selection, sort and row numbers",
    async () => {
      BASE_OF.set(context, base);
      const seen = await scrollBigList(context);
      const w = seen.page;
      const body = w.locator(".list-body");
      try {
        const { frames, cpu } = seen;
        console.log(
          `     scrolling ${COUNT} rows: ${seen.patched} merges patched the view, ${frames.added} rows put into the page, ` +
            `at most ${frames.mostRows} at once; longest task ${cpu.longest.toFixed(1)} ms of processor time (of ${cpu.tasks}), ` +
            `worst frame gap ${frames.worst.toFixed(1)} ms, ${frames.frames} frames`,
        );
        await w.screenshot({ path: join(shots, "big-list.png") });
        expect(seen.drawn > 10 && seen.drawn < 120, `only the rows in view are drawn (${seen.drawn})`);
        expect(
          frames.mostRows > 10 && frames.mostRows < 120,
          `the page never holds more than the rows in view (${frames.mostRows})`,
        );
        // Each scroll step brings in at most a view's worth of rows: 56 steps, well under 120 each.
        expect(frames.added < 56 * 120, `scrolling put ${frames.added} rows into the page`);
        expect(seen.resting === 0, `progress ticks at rest put ${seen.resting} rows into the page`);
        expect(seen.patched >= 2, `the progress ticks patched the view (${seen.patched})`);
        expect(seen.rebuilt === 0, `progress and scrolling sorted the whole list ${seen.rebuilt} times`);
        expect(seen.compared === 0, `progress and scrolling compared every row ${seen.compared} times`);
        expect(seen.recounted === 0, `progress and scrolling counted every row again ${seen.recounted} times`);
        expect(frames.frames > 30, "frames were drawn while scrolling");
        expect(cpu.tasks > 100, "the trace holds the page's tasks");
        expect(
          (await w.getByRole("grid").getAttribute("aria-rowcount")) === String(COUNT + 1),
          "the grid counts its rows with the header row",
        );
        expect(seen.endIndex === String(COUNT + 1), `End selects the last row and shows it (${seen.endIndex})`);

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
        await w.keyboard.press("Delete");
        const question = w.getByRole("dialog", { name: "Delete downloads" });
        await question.getByText(`Remove ${COUNT} downloads from the list?`).waitFor();
        const listed = await question.locator(".names li").count();
        expect(listed > 10 && listed < 1000, `the question lists ${listed} names`);
        await w.keyboard.press("Escape");
        await question.waitFor({ state: "detached" });

        // Sorting and a category filter take the whole list, once each.
        await body.evaluate((el) => (el.scrollTop = 0));
        const rebuilt = () => w.evaluate(() => window.__zorvWork.view.rebuilt);
        // Each click works the view out once; the progress ticks meanwhile only patch it.
        const counted = async (what, clicks, act, done, arg) => {
          const from = await rebuilt();
          await act();
          await w.waitForFunction(done, arg);
          const times = (await rebuilt()) - from;
          expect(times >= 1 && times <= clicks, `${what}: the list was worked out ${times} times for ${clicks} clicks`);
        };
        await counted(
          "sort by name, descending",
          2,
          async () => {
            const head = w.locator('.hcell[data-col="name"]');
            await head.click();
            await head.click();
          },
          () => document.querySelector('.row[aria-rowindex="2"] .col-name')?.textContent === "file-099999.pdf",
        );
        const music = Math.ceil((COUNT - 4) / 6); // every sixth file is a .flac, from the fifth on
        await counted(
          "the Music category",
          1,
          () => w.locator(".sidepanel .node", { hasText: "Music" }).click(),
          (n) => document.querySelector(".list")?.getAttribute("aria-rowcount") === String(n + 1),
          music,
        );
        const names = await w.locator(".row .col-name").allInnerTexts();
        expect(
          names.every((n) => n.endsWith(".flac")),
          "only music in the Music category",
        );
        expect(
          JSON.stringify(names) === JSON.stringify([...names].sort().reverse()),
          "still sorted by name, descending",
        );
        expect(
          (await w.locator(".row").first().getAttribute("aria-rowindex")) === "2",
          "the first row is the grid's second",
        );
      } finally {
        await w.close();
      }
    },
  );
}

// The options, scheduler and archive-preview dialogs against the mock core, which records every
// call the page makes (window.__zorvMockCalls) and refuses the commands a step names.
import { join } from "node:path";

let errors = [];

async function openPage(context, base, init) {
  const w = await context.newPage();
  w.on("pageerror", (e) => errors.push(String(e)));
  w.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  const prompts = [];
  // In a plain browser the file choosers are prompts; count them and answer nothing.
  w.on("dialog", (d) => {
    prompts.push(d.message());
    void d.dismiss();
  });
  // Each page starts without a remembered options pane.
  await w.addInitScript(() => window.localStorage.removeItem("zorv.options.pane"));
  if (init) await w.addInitScript(init);
  await w.goto(base);
  await w.locator(".row").first().waitFor();
  return { w, prompts };
}

const calls = (w) => w.evaluate(() => window.__zorvMockCalls.map((c) => ({ ...c })));
const callCount = (w) => w.evaluate(() => window.__zorvMockCalls.length);

export async function dialogSteps({ context, base, step, expect, shots, errors: sink }) {
  errors = sink;
  await step("options: OK without changes sends nothing", async () => {
    const { w } = await openPage(context, base);
    await w.keyboard.press("Control+Comma");
    const dialog = w.getByRole("dialog", { name: "General" });
    await dialog.getByRole("switch", { name: "Ask before deleting downloads" }).waitFor();
    const before = await callCount(w);
    await dialog.getByRole("button", { name: "OK", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    const after = (await calls(w)).slice(before);
    expect(after.length === 0, `no command, got ${JSON.stringify(after.map((c) => c.command))}`);
    await w.close();
  });

  await step(
    "options: one switch and Apply send the whole record and keep a limiter toggle made meanwhile",
    async () => {
      const { w } = await openPage(context, base);
      await w.keyboard.press("Control+Comma");
      const dialog = w.getByRole("dialog", { name: "General" });
      const sw = dialog.getByRole("switch", { name: "Ask before deleting downloads" });
      await sw.click();
      expect((await sw.getAttribute("aria-checked")) === "false", "the switch flipped");
      // The limiter is switched on elsewhere while the dialog is open.
      await w.evaluate(() =>
        window.__zorvMockEmit("settings-changed", { ...window.__zorvMockSettings(), speedLimitEnabled: true }),
      );
      await w.screenshot({ path: join(shots, "options-general.png") });
      await dialog.getByRole("button", { name: "Apply" }).click();
      await w.waitForFunction(() => window.__zorvMockCalls.some((c) => c.command === "save_settings"));
      const saved = (await calls(w)).find((c) => c.command === "save_settings").args.settings;
      expect(saved.confirmDelete === false, "the switch is sent");
      expect(saved.speedLimitEnabled === true, "the limiter toggle survives");
      expect(
        Array.isArray(saved.categories) && saved.categories.length === 6 && typeof saved.proxy === "object",
        "the whole record is sent",
      );
      expect(await dialog.getByRole("button", { name: "Apply" }).isDisabled(), "nothing left to apply");
      await w.close();
    },
  );

  await step("options: launch at login is a General switch, off by default, and is saved", async () => {
    const { w } = await openPage(context, base);
    await w.keyboard.press("Control+Comma");
    const dialog = w.getByRole("dialog", { name: "General" });
    const sw = dialog.getByRole("switch", { name: "Start Zorv when I log in" });
    expect((await sw.getAttribute("aria-checked")) === "false", "off by default");
    await sw.click();
    await dialog.getByRole("button", { name: "Apply" }).click();
    await w.waitForFunction(() => window.__zorvMockCalls.some((c) => c.command === "save_settings"));
    const saved = (await calls(w)).find((c) => c.command === "save_settings").args.settings;
    expect(saved.launchOnStartup === true, `launchOnStartup sent on, got ${saved.launchOnStartup}`);
    await sw.click();
    await dialog.getByRole("button", { name: "Apply" }).click();
    await w.waitForFunction(() => window.__zorvMockCalls.filter((c) => c.command === "save_settings").length === 2);
    const again = (await calls(w)).filter((c) => c.command === "save_settings")[1].args.settings;
    expect(again.launchOnStartup === false, "and off again");
    await w.close();
  });

  await step(
    "options: on an 800 by 600 screen the language list stays inside the window and picks by click",
    async () => {
      const { w } = await openPage(context, base);
      await w.setViewportSize({ width: 800, height: 600 });
      await w.keyboard.press("Control+Comma");
      const dialog = w.getByRole("dialog", { name: "General" });
      const list = dialog.getByRole("listbox", { name: "Language" });
      await list.scrollIntoViewIfNeeded();
      const box = await list.boundingBox();
      expect(
        box !== null && box.y >= 0 && box.y + box.height <= 600,
        `the list lies inside the window: ${JSON.stringify(box)}`,
      );
      await w.screenshot({ path: join(shots, "options-language-800.png") });
      await list.selectOption({ label: "Deutsch" });
      await dialog.getByRole("button", { name: "Apply" }).click();
      await w.waitForFunction(() => window.__zorvMockCalls.some((c) => c.command === "save_settings"));
      const saved = (await calls(w)).find((c) => c.command === "save_settings").args.settings;
      expect(saved.language === "de", `the language sent is de, got ${saved.language}`);
      await w.close();
    },
  );

  await step("options: a failed save keeps the edits, and export after it opens no file dialog", async () => {
    const { w, prompts } = await openPage(context, base);
    await w.keyboard.press("Control+Comma");
    const dialog = w.getByRole("dialog", { name: "General" });
    await dialog.getByRole("switch", { name: "Show system notifications" }).click();
    await w.evaluate(() => window.__zorvMockFail("save_settings", "the disk is full"));
    await dialog.getByRole("button", { name: "Export…" }).click();
    await w.getByText("Could not save the options: the disk is full").waitFor();
    expect(prompts.length === 0, "no file dialog");
    expect(
      !(await calls(w)).some((c) => c.command === "window:chooseSaveFile" || c.command === "export_settings"),
      "no export",
    );
    expect(
      (await dialog.getByRole("switch", { name: "Show system notifications" }).getAttribute("aria-checked")) ===
        "false",
      "the edit is kept",
    );
    await w.evaluate(() => window.__zorvMockFail("save_settings", null));
    await dialog.getByRole("button", { name: "Export…" }).click();
    await w.waitForFunction(() => window.__zorvMockCalls.some((c) => c.command === "save_settings"));
    await w.close();
  });

  await step("options: number fields clamp, lists convert, themes move by keyboard", async () => {
    const { w } = await openPage(context, base);
    await w.keyboard.press("Control+Comma");
    const nav = (name) => w.locator(".options-nav-item", { hasText: name }).click();
    await nav("Downloads");
    const timeout = w.getByRole("spinbutton", { name: "Connection timeout" });
    await timeout.fill("3");
    await timeout.blur();
    expect((await timeout.inputValue()) === "5", "3 becomes 5 on leaving");
    await timeout.fill("5000");
    await timeout.blur();
    expect((await timeout.inputValue()) === "600", "5000 becomes 600");
    await w.getByText("Not installed: Zorv can't download videos from YouTube and other sites yet.").waitFor();
    await w.screenshot({ path: join(shots, "options-downloads.png") });
    await nav("File Types");
    const types = w.getByRole("textbox", { name: "Zorv takes over downloads of these file types" });
    await types.fill("7z .ZIP");
    expect((await types.inputValue()) === "7z zip", "converted at once");
    await types.press("End");
    await types.type(" ");
    expect((await types.inputValue()) === "7z zip ", "a trailing space stays");
    await nav("Appearance");
    const cards = w.getByRole("radio");
    await cards.first().focus();
    await w.keyboard.press("End");
    expect(
      (await w.getByRole("radio", { checked: true }).innerText()).includes("Rosé Pine Dawn"),
      "End chooses the last theme",
    );
    expect(
      (await w.evaluate(() => document.documentElement.dataset.theme)) === "rose-pine-dawn",
      "the window previews it",
    );
    await w.screenshot({ path: join(shots, "options-appearance.png") });
    await w.keyboard.press("Escape");
    await w.getByRole("dialog").waitFor({ state: "detached" });
    expect(
      (await w.evaluate(() => document.documentElement.dataset.theme)) !== "rose-pine-dawn",
      "the preview ends with the dialog",
    );
    await w.close();
  });
}

export async function paneSteps({ context, base, step, expect, shots }) {
  await step("options: every pane draws, and the last one picked opens next time", async () => {
    const { w } = await openPage(context, base);
    await w.keyboard.press("Control+Comma");
    const panes = [
      "General",
      "Appearance",
      "File Types",
      "Save To",
      "Downloads",
      "Connection",
      "Speed",
      "Site Logins",
      "Sounds",
      "Antivirus",
      "Browser Integration",
    ];
    for (const name of panes) {
      await w.locator(".options-nav-item", { hasText: name }).click();
      await w.getByRole("dialog", { name }).waitFor();
    }
    await w.getByRole("dialog").locator(".ext-card").first().waitFor();
    await w.screenshot({ path: join(shots, "options-browser.png") });
    await w.locator(".options-nav-item", { hasText: "Save To" }).click();
    await w.getByRole("button", { name: "Add…" }).click();
    const folder = w.getByRole("dialog").getByRole("textbox", { name: "Folder for New category" });
    expect((await folder.inputValue()) === "/home/user/Downloads/New category", "the new category's folder");
    await w.screenshot({ path: join(shots, "options-save-to.png") });
    await w.locator(".options-nav-item", { hasText: "Connection" }).click();
    await w.getByRole("combobox", { name: "Proxy" }).selectOption({ label: "Manual" });
    await w.locator('.proxy-row[data-protocol="socks"] input[type=checkbox]').check();
    expect((await w.getByRole("spinbutton", { name: "SOCKS Port" }).inputValue()) === "1080", "SOCKS starts on 1080");
    await w.screenshot({ path: join(shots, "options-connection.png") });
    await w.locator(".options-nav-item", { hasText: "Sounds" }).click();
    await w.locator('.sound-row[data-sound="failed"]').getByRole("button", { name: "Play it now" }).click();
    await w.waitForFunction(() =>
      window.__zorvMockCalls.some((c) => c.command === "play_sound" && c.args.kind === "failed" && c.args.file === ""),
    );
    await w.getByRole("button", { name: "Cancel" }).click();
    await w.keyboard.press("Control+Comma");
    await w.getByRole("dialog", { name: "Sounds" }).waitFor();
    expect(!(await calls(w)).some((c) => c.command === "save_settings"), "Cancel saved nothing");
    await w.close();
  });
}

export async function loadSteps({ context, base, step, expect }) {
  await step("options: a failed load shows the error with Retry, which loads", async () => {
    const { w } = await openPage(context, base, () => {
      window.__ZORV_MOCK__ = { fail: { get_settings: "the settings file is locked" } };
    });
    await w.keyboard.press("Control+Comma");
    const dialog = w.getByRole("dialog", { name: "General" });
    await dialog.getByRole("alert").getByText("Could not load settings: the settings file is locked").waitFor();
    expect(await dialog.getByRole("button", { name: "OK", exact: true }).isDisabled(), "OK waits for settings");
    await w.evaluate(() => window.__zorvMockFail("get_settings", null));
    await dialog.getByRole("button", { name: "Retry" }).click();
    await dialog.getByRole("switch", { name: "Ask before deleting downloads" }).waitFor();
    await w.close();
  });
}

export async function toolSteps({ context, base, step, expect }) {
  await step("options: a yt-dlp status the core cannot give shows its reason in the row", async () => {
    const { w } = await openPage(context, base, () => {
      window.__ZORV_MOCK__ = { fail: { tool_status: "yt-dlp management is not available" } };
    });
    await w.keyboard.press("Control+Comma");
    await w.locator(".options-nav-item", { hasText: "Downloads" }).click();
    const dialog = w.getByRole("dialog", { name: "Downloads" });
    await dialog.getByText("yt-dlp management is not available").waitFor();
    expect((await dialog.getByText("Checking…").count()) === 0, "the row no longer says it is checking");
    expect(
      (await w.locator(".toast.error", { hasText: "yt-dlp management is not available" }).count()) === 1,
      "one error notice",
    );
    await w.close();
  });
}

export async function languageSteps({ context, base, step, expect, shots }) {
  await step("dialogs: in German every text they show has its translation", async () => {
    const { w } = await openPage(context, base);
    await w.evaluate(() =>
      window.__zorvMockEmit("settings-changed", { ...window.__zorvMockSettings(), language: "de" }),
    );
    await w.waitForFunction(() => document.documentElement.lang === "de");
    await w.keyboard.press("Control+Comma");
    const panes = w.locator(".options-nav-item");
    await panes.first().waitFor();
    for (let i = 0; i < (await panes.count()); i += 1) {
      await panes.nth(i).click();
      await w.locator(`.options-pane[data-pane="${await panes.nth(i).getAttribute("data-pane")}"]`).waitFor();
    }
    await w.locator(".options-nav-item[data-pane=general]").click();
    await w.screenshot({ path: join(shots, "options-german.png") });
    await w.keyboard.press("Escape");
    await w.getByRole("dialog").waitFor({ state: "detached" });
    await w.evaluate(() => window.__zorvOpenModal({ kind: "scheduler" }));
    const scheduler = w.getByRole("dialog");
    await scheduler.locator(".sched-queue").first().waitFor();
    await scheduler.getByRole("tab").nth(1).click();
    await scheduler.locator(".sched-files").waitFor();
    await w.keyboard.press("Escape");
    await scheduler.waitFor({ state: "detached" });
    const id = await w.evaluate(() => Number(document.querySelector(".row")?.getAttribute("data-id")));
    await w.evaluate((id) => window.__zorvOpenModal({ kind: "zipPreview", id }), id);
    await w.getByRole("dialog").getByRole("treeitem").first().waitFor();
    const missing = await w.evaluate(() => window.__zorvUntranslated());
    expect(missing.length === 0, `shown in English: ${JSON.stringify(missing)}`);
    await w.close();
  });
}

export async function schedulerSteps({ context, base, step, expect, shots }) {
  await step(
    "scheduler: in a dark theme its boxes are drawn in the theme, and ticking a start keeps the dialog still",
    async () => {
      const { w } = await openPage(context, base);
      await w.evaluate(() => (document.documentElement.dataset.theme = "dark"));
      await w.locator('.tool[data-action="scheduler"]').click();
      const dialog = w.getByRole("dialog", { name: "Scheduler" });
      const start = dialog.getByRole("checkbox", { name: "Start the queue at" });
      await start.waitFor();
      if (await start.isChecked()) await start.uncheck();
      // A box left white on the dark panel is the browser's own drawing, not the theme's.
      const boxes = await dialog.locator('input[type="checkbox"], input[type="radio"]').evaluateAll((inputs) =>
        inputs.map((i) => ({
          appearance: getComputedStyle(i).appearance,
          background: getComputedStyle(i).backgroundColor,
        })),
      );
      const plain = boxes.filter((b) => b.appearance !== "none" || b.background === "rgb(255, 255, 255)");
      expect(
        boxes.length > 5 && plain.length === 0,
        `boxes drawn by the browser: ${JSON.stringify(plain.slice(0, 3))} of ${boxes.length}`,
      );
      const box = async () =>
        JSON.stringify(
          await dialog.evaluate((d) => {
            const r = d.getBoundingClientRect();
            return [r.x, r.y, r.width, r.height];
          }),
        );
      const before = await box();
      await start.check();
      await w.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const after = await box();
      await w.screenshot({ path: join(shots, "scheduler-dark.png") });
      expect(before === after, `the dialog moved or grew: ${before} → ${after}`);
      await dialog.getByRole("button", { name: "Close" }).click();
      await w.close();
    },
  );

  await step("scheduler: a new queue is named, and an edit is saved before switching queue", async () => {
    const { w } = await openPage(context, base);
    await w.locator('.tool[data-action="scheduler"]').click();
    const dialog = w.getByRole("dialog", { name: "Scheduler" });
    const queue = (id) => dialog.locator(`.sched-queue[data-queue="${id}"]`);
    await queue("main").waitFor();
    expect((await queue("main").getAttribute("aria-selected")) === "true", "the first queue is selected");
    expect(await dialog.getByRole("button", { name: "Delete" }).isDisabled(), "a built-in queue cannot be deleted");
    await dialog.getByRole("button", { name: "New queue" }).click();
    const fresh = dialog.locator(".sched-queue", { hasText: "Queue 1" });
    await fresh.waitFor();
    expect((await fresh.getAttribute("aria-selected")) === "true", "the new queue is selected");
    const name = dialog.getByRole("textbox").first();
    await name.fill("Nightly");
    const files = dialog.getByRole("spinbutton", { name: "Files at once:" });
    await files.fill("0");
    expect((await files.inputValue()) === "0", "0 waits while typing");
    await files.blur();
    expect((await files.inputValue()) === "1", "0 becomes 1 on leaving");
    await files.fill("50");
    await files.blur();
    expect((await files.inputValue()) === "32", "50 applies 32");
    // The core reports the queue running meanwhile: the edits stay, the state follows.
    await w.evaluate(() => {
      const q = window.__zorvMockQueues().map((x) => (x.name === "Queue 1" ? { ...x, running: true } : x));
      window.__zorvMockEmit("queues-changed", q);
    });
    await dialog.locator(".sched-state.sched-running", { hasText: "Running" }).waitFor();
    expect((await name.inputValue()) === "Nightly", "the edit survives the event");
    await w.evaluate(() => window.__zorvMockFail("update_queue", "the database is locked"));
    await queue("main").dispatchEvent("mousedown");
    await w.getByText("Could not save the queue: the database is locked").waitFor();
    expect((await fresh.getAttribute("aria-selected")) === "true", "the selection stays");
    expect((await name.inputValue()) === "Nightly", "the edit stays");
    await w.evaluate(() => window.__zorvMockFail("update_queue", null));
    await queue("main").dispatchEvent("mousedown");
    await w.waitForFunction(
      () => document.querySelector('.sched-queue[data-queue="main"]')?.getAttribute("aria-selected") === "true",
    );
    const log = (await calls(w)).map((c) => c.command);
    const saved = (await calls(w)).filter((c) => c.command === "update_queue").pop().args.queue;
    expect(saved.name === "Nightly" && saved.filesAtOnce === 32, `the edits are saved: ${JSON.stringify(saved)}`);
    expect(log.lastIndexOf("update_queue") > log.indexOf("create_queue"), "saved after the creation");
    await dialog.locator(".sched-queue", { hasText: "Nightly" }).waitFor();
    await w.screenshot({ path: join(shots, "scheduler.png") });
    await dialog.getByRole("tab", { name: /Files in the queue/ }).click();
    const row = dialog.locator(".sched-tr[data-id]");
    await row.first().waitFor();
    expect((await row.count()) === 1, "the main queue holds one download");
    await row.first().dispatchEvent("mousedown");
    await w.screenshot({ path: join(shots, "scheduler-files.png") });
    await dialog.getByRole("button", { name: "Remove" }).click();
    await dialog.getByText("This queue is empty. Right-click downloads in the list and choose Add to Queue.").waitFor();
    await w.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await w.close();
  });
}

async function openZip(w, listing) {
  await w.evaluate((l) => {
    window.__zorvMockZip = l;
  }, listing);
  if ((await w.locator(".row", { hasText: "bundle.ZIP" }).count()) === 0) {
    await w.getByRole("button", { name: "Add URL" }).first().click();
    await w.getByPlaceholder("https://").fill("https://example.com/dl/bundle.ZIP");
    await w.getByPlaceholder("https://").press("Enter");
  }
  const row = w.locator(".row", { hasText: "bundle.ZIP" });
  await row.click({ button: "right" });
  await w.locator(".popup .menu-item", { hasText: "Preview ZIP contents…" }).click();
  return w.getByRole("dialog", { name: "Contents of bundle.ZIP" });
}

export async function zipSteps({ context, base, step, expect, shots }) {
  await step(
    "zip preview: the tree opens its single folder, sorts naturally and filters with a highlight",
    async () => {
      const { w } = await openPage(context, base);
      const dialog = await openZip(w, null);
      const items = dialog.getByRole("treeitem");
      await items.first().waitFor();
      const labels = () => dialog.locator(".zip-label").allInnerTexts();
      expect(
        JSON.stringify(await labels()) === JSON.stringify(["project", "assets", "src", "empty.txt", "README.md"]),
        `the top folder is open: ${await labels()}`,
      );
      await dialog.getByText(/^6 files, 3 folders {2}· {2}/).waitFor();
      expect(await dialog.getByText(/ZIP archive — /).isVisible(), "the total size is shown");
      await w.screenshot({ path: join(shots, "zip-preview.png") });
      const search = dialog.getByRole("searchbox", { name: "Find in the archive" });
      await search.fill("PART");
      expect(
        JSON.stringify(await labels()) === JSON.stringify(["project", "src", "part9.c", "part10.c"]),
        `filtered: ${await labels()}`,
      );
      expect(
        (await dialog.locator(".zip-label mark").allInnerTexts()).join() === "part,part",
        "the matches are marked",
      );
      await search.press("Escape");
      expect((await search.inputValue()) === "", "Escape clears the filter");
      expect(await dialog.isVisible(), "and leaves the dialog open");
      await search.press("ArrowDown");
      await w.keyboard.press("End");
      await dialog.getByText("project/README.md — 4.10 KB").waitFor();
      await w.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      expect((await calls(w)).filter((c) => c.command === "zip_preview").length === 1, "zip_preview called once");
      await w.close();
    },
  );

  await step(
    "zip preview: 20,000 entries scroll in a few drawn rows and answer the keyboard; names stay text",
    async () => {
      const { w } = await openPage(context, base);
      const entries = [];
      for (let i = 1; i <= 20000; i += 1) {
        entries.push({
          name: `data/file-${i}.bin`,
          size: 1000 + i,
          compressedSize: 500,
          modified: 1_700_000_000_000 + i,
          isDir: false,
        });
      }
      entries.push({
        name: "data/<img src=x onerror=window.__pwned=1>.txt",
        size: 1,
        compressedSize: 1,
        modified: null,
        isDir: false,
      });
      const dialog = await openZip(w, { entries, totalSize: 0, comment: "" });
      await dialog.getByRole("treeitem").first().waitFor();
      const drawn = await dialog.getByRole("treeitem").count();
      expect(drawn > 10 && drawn < 60, `only the visible rows and the overscan are drawn (${drawn})`);
      expect((await dialog.locator("img").count()) === 0, "an entry name is not markup");
      await dialog.getByText("<img src=x onerror=window.__pwned=1>.txt").waitFor();
      const body = dialog.locator(".zip-body");
      await body.focus();
      await w.keyboard.press("Home");
      await w.keyboard.press("ArrowDown");
      await w.keyboard.press("End");
      const last = dialog.locator('.zip-row[aria-selected="true"]');
      await last.waitFor();
      expect((await last.innerText()).includes("file-20000.bin"), "End selects the last file in natural order");
      expect((await body.evaluate((e) => e.scrollTop)) > 400_000, "the selected row is scrolled into view");
      await w.keyboard.press("PageUp");
      expect((await last.innerText()).includes("file-19988.bin"), "Page Up moves twelve rows");
      await w.keyboard.press("ArrowLeft");
      await w.keyboard.press("ArrowLeft");
      expect((await dialog.getByRole("treeitem").count()) === 1, "Left goes to the folder, then closes it");
      await w.keyboard.press("ArrowRight");
      await w.screenshot({ path: join(shots, "zip-preview-large.png") });
      expect((await w.evaluate(() => window.__pwned)) === undefined, "nothing ran");
      await w.close();
    },
  );

  await step("zip preview: a failed listing shows its error with the warning sign", async () => {
    const { w } = await openPage(context, base);
    const dialog = await openZip(
      w,
      "this server does not support partial requests, so the archive's contents can be listed only after the download finishes",
    );
    await dialog
      .getByRole("alert")
      .getByText(/does not support partial requests/)
      .waitFor();
    expect((await dialog.getByRole("alert").locator("svg.lucide-triangle-alert").count()) === 1, "warning sign");
    expect(await dialog.getByRole("button", { name: "Expand all" }).isDisabled(), "no tools without a listing");
    await w.close();
  });
}

// The site grabber against the mock core, whose runs find `__zorvMockGrabber.files` made-up files.
async function openGrabber(w, shape, title = "Site Grabber") {
  await w.evaluate((s) => Object.assign(window.__zorvMockGrabber, s), shape);
  await w.locator('.tool[data-action="grabber"]').click();
  const dialog = title ? w.getByRole("dialog", { name: title }) : w.getByRole("dialog");
  await dialog.waitFor();
  return dialog;
}

// Every text in a dialog fits its box: nothing cut off, nothing running out of the dialog.
async function cutTexts(dialog) {
  return dialog.evaluate((d) => {
    const box = d.getBoundingClientRect();
    const bad = [];
    for (const el of d.querySelectorAll(
      "button, label, legend, .gr-step-name, .gr-counter span, .dialog-footer span, p, .dim",
    )) {
      if (el.closest(".gr-body")) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0) continue;
      if (el.scrollWidth > el.clientWidth + 1 || r.right > box.right + 1 || r.left < box.left - 1)
        bad.push(el.textContent.trim().slice(0, 60));
    }
    return bad;
  });
}

const commandArgs = async (w, name) => (await calls(w)).filter((c) => c.command === name).map((c) => c.args);

export async function grabberSteps({ context, base, step, expect, shots, installShell }) {
  await step("grabber: the wizard builds the project, follows the run and hands the kept files over", async () => {
    const w = await context.newPage();
    await w.clock.install();
    await w.goto(base);
    await w.locator(".row").first().waitFor();
    await w.evaluate(() => {
      window.__zorvMockSizes = { "https://example.com/gallery/files/file-003.jpg": 3_000_000 };
    });
    const dialog = await openGrabber(w, { files: 5, perStep: 2, stepMs: 100 });
    const next = dialog.getByRole("button", { name: "Next" });
    const address = dialog.getByPlaceholder("https://example.com/gallery/");
    expect((await address.inputValue()) === "https://", "the start page begins as https://");
    expect(
      (await next.isDisabled()) && (await dialog.getByRole("button", { name: "Save…" }).isDisabled()),
      "Next and Save… wait for an address",
    );
    await address.fill("https://example.com/gallery/");
    await dialog.getByRole("checkbox", { name: "The site needs a login" }).check();
    await dialog.getByRole("textbox", { name: "user name" }).fill("anna");
    await dialog.getByLabel("password").fill("pw");
    await w.screenshot({ path: join(shots, "grabber-start.png") });
    await address.press("Enter");
    const depth = dialog.getByRole("spinbutton", { name: "Link depth:" });
    await depth.fill("3");
    const other = dialog.getByRole("spinbutton", { name: "Other sites depth:" });
    expect(await other.isDisabled(), "other sites wait while staying on the site");
    await dialog.getByRole("checkbox", { name: "Stay on the start page's site" }).uncheck();
    await other.fill("2");
    await dialog.getByRole("checkbox", { name: "Stay on the start page's site" }).check();
    await dialog.getByRole("textbox", { name: "Only explore addresses matching" }).fill("\n  */photos/*  \n\n");
    await w.screenshot({ path: join(shots, "grabber-explore.png") });
    await next.click();
    await dialog.getByRole("radio", { name: "All pictures" }).waitFor();
    expect(await dialog.getByRole("radio", { name: "All pictures" }).isChecked(), "pictures first");
    await dialog.getByRole("radio", { name: "Custom extensions:" }).check();
    await dialog.getByRole("textbox", { name: "Custom extensions:" }).fill(".JPG, png,,  .Tar.Gz");
    await dialog.getByRole("spinbutton", { name: "At least:" }).fill("10");
    await w.screenshot({ path: join(shots, "grabber-files.png") });
    await dialog.getByRole("button", { name: "Start grabbing" }).click();
    await dialog.getByText("Finished.").waitFor();
    await dialog.getByText("5 of 5 files selected").waitFor();
    const [sent] = await commandArgs(w, "grabber_start");
    const want = {
      startUrl: "https://example.com/gallery/",
      depth: 3,
      otherSitesDepth: 0,
      sameSiteOnly: true,
      includePatterns: ["*/photos/*"],
      excludePatterns: ["*logout*", "*?sort=*"],
      fileTypes: ["jpg", "png", "tar.gz"],
      minSizeKb: 10,
      maxSizeKb: 0,
      maxPages: 200,
      concurrency: 4,
      user: "anna",
      password: "pw",
      cookies: null,
    };
    expect(JSON.stringify(sent.project) === JSON.stringify(want), `project ${JSON.stringify(sent.project)}`);
    // The poll stops with the run.
    const polls = (await commandArgs(w, "grabber_state")).length;
    await w.clock.runFor(3000);
    expect((await commandArgs(w, "grabber_state")).length === polls, "no poll after the run ended");
    // Another run's event never replaces the shown state.
    await w.evaluate(() =>
      window.__zorvMockEmit("grabber-changed", {
        id: 99,
        running: true,
        pagesExplored: 7,
        pagesQueued: 1,
        files: [],
        errors: 0,
        currentUrl: null,
        done: false,
      }),
    );
    const rows = dialog.locator(".gr-row");
    expect(
      (await rows.count()) === 5 && (await dialog.getByText("Finished.").count()) === 1,
      "the other run is ignored",
    );
    // The third file's size the crawl did not learn: the list asks its server, which says it.
    await rows.nth(2).locator(".gr-cell.right", { hasText: "2.86 MB" }).waitFor();
    await rows.nth(1).click();
    await rows.nth(3).locator("input").click();
    await dialog.getByText("3 of 5 files selected").waitFor();
    await w.screenshot({ path: join(shots, "grabber-run.png") });
    await dialog.getByRole("button", { name: "Download 3 files…" }).click();
    await dialog.waitFor({ state: "detached" });
    const [handed] = await commandArgs(w, "new_pending_links");
    const urls = [1, 3, 5].map((n) => `https://example.com/gallery/files/file-00${n}.jpg`);
    expect(
      handed.source === "grabber" && JSON.stringify(handed.urls) === JSON.stringify(urls),
      `handed over ${JSON.stringify(handed)}`,
    );
    expect(JSON.stringify(handed.sizes) === JSON.stringify([150000, 3000000, 750000]), `sizes ${handed.sizes}`);
    expect((await commandArgs(w, "grabber_stop")).length === 0, "closing after the hand-over stops nothing");
    await w.close();
  });

  await step(
    "grabber: Stop, Run again pressed twice, closing while running and a start answered after closing",
    async () => {
      const { w } = await openPage(context, base);
      const dialog = await openGrabber(w, { files: 100_000, perStep: 1, stepMs: 50 });
      await dialog.getByPlaceholder("https://example.com/gallery/").fill("https://example.com/");
      await dialog.getByRole("button", { name: "Next" }).click();
      await dialog.getByRole("button", { name: "Next" }).click();
      await dialog.getByRole("button", { name: "Start grabbing" }).click();
      const stop = dialog.getByRole("button", { name: "Stop" });
      await stop.waitFor();
      await dialog.locator(".gr-row").first().waitFor();
      expect(await dialog.getByRole("button", { name: "Back" }).isDisabled(), "no going back while running");
      await w.screenshot({ path: join(shots, "grabber-running.png") });
      await stop.click();
      await dialog.getByText("Finished.").waitFor();
      expect(JSON.stringify(await commandArgs(w, "grabber_stop")) === '[{"id":1}]', "Stop stops run 1");
      // Two presses in the same moment start one run, after stopping the one held.
      await dialog.getByRole("button", { name: "Run again" }).evaluate((b) => {
        b.click();
        b.click();
      });
      await stop.waitFor();
      expect((await commandArgs(w, "grabber_start")).length === 2, "one more start");
      await w.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await w.waitForFunction(() =>
        window.__zorvMockCalls.some((c) => c.command === "grabber_stop" && c.args.id === 2),
      );
      // A start that answers after the dialog went away is stopped at once.
      const late = await openGrabber(w, { startMs: 300 });
      await late.getByPlaceholder("https://example.com/gallery/").fill("https://example.com/");
      await late.getByRole("button", { name: "Next" }).click();
      await late.getByRole("button", { name: "Next" }).click();
      await late.getByRole("button", { name: "Start grabbing" }).click();
      await w.keyboard.press("Escape");
      await late.waitFor({ state: "detached" });
      await w.waitForFunction(() =>
        window.__zorvMockCalls.some((c) => c.command === "grabber_stop" && c.args.id === 3),
      );
      await w.close();
    },
  );

  await step("grabber: a refused start says why, and a run that finds nothing says so", async () => {
    const { w } = await openPage(context, base);
    const dialog = await openGrabber(w, { files: 0, stepMs: 20 });
    await dialog.getByPlaceholder("https://example.com/gallery/").fill("ftp://example.com/");
    await dialog.getByRole("button", { name: "Next" }).click();
    await dialog.getByRole("button", { name: "Next" }).click();
    await dialog.getByRole("button", { name: "Start grabbing" }).click();
    await w.getByText("Could not start the grabber: the start page must be an http:// or https:// address").waitFor();
    await dialog.getByText("Stopped.").waitFor();
    await dialog.getByRole("button", { name: "Back" }).click();
    await dialog.getByRole("button", { name: "Back" }).click();
    await dialog.getByRole("button", { name: "Back" }).click();
    await dialog.getByPlaceholder("https://example.com/gallery/").fill("https://example.com/");
    await dialog.getByRole("button", { name: "Next" }).click();
    await dialog.getByRole("button", { name: "Next" }).click();
    await dialog.getByRole("button", { name: "Start grabbing" }).click();
    await dialog.getByText("No matching files were found. Try a larger depth or another file type.").waitFor();
    expect(await dialog.getByRole("button", { name: "Download files…" }).isDisabled(), "nothing to hand over");
    await dialog.getByText("0 of 0 files selected").waitFor();
    await w.close();
  });

  await step("grabber: 20,000 found files draw only the rows in view, and the header box ticks them all", async () => {
    const { w } = await openPage(context, base);
    const dialog = await openGrabber(w, { files: 20_000, perStep: 20_000, stepMs: 20 });
    await dialog.getByPlaceholder("https://example.com/gallery/").fill("https://example.com/");
    await dialog.getByRole("button", { name: "Next" }).click();
    await dialog.getByRole("button", { name: "Next" }).click();
    await dialog.getByRole("button", { name: "Start grabbing" }).click();
    await dialog.getByText("20000 of 20000 files selected").waitFor();
    const drawn = await dialog.locator(".gr-row").count();
    expect(drawn > 5 && drawn < 60, `only the rows in view and a few more are drawn (${drawn})`);
    const all = dialog.getByRole("checkbox", { name: "Select all files" });
    await all.uncheck();
    await dialog.getByText("0 of 20000 files selected").waitFor();
    expect(await dialog.getByRole("button", { name: "Download files…" }).isDisabled(), "nothing selected");
    await all.check();
    await dialog.getByRole("button", { name: "Download 20000 files…" }).waitFor();
    await dialog.locator(".gr-body").evaluate((b) => (b.scrollTop = b.scrollHeight));
    await dialog.getByText("file-20000.jpg").waitFor();
    await w.screenshot({ path: join(shots, "grabber-many.png") });
    await w.close();
  });

  await step(
    "grabber: Open… and Save… go through the shell's file dialogs; a loaded project fits the fields",
    async () => {
      const w = await context.newPage();
      await installShell(w, "main", () => {
        window.__fail = null;
        const project = {
          startUrl: "https://example.com/gallery/",
          depth: 1000,
          otherSitesDepth: 1000,
          sameSiteOnly: false,
          includePatterns: ["*/a/*", "*/b/*"],
          excludePatterns: [],
          fileTypes: ["heic", "avif", "svg", "tiff", "tif", "bmp", "webp", "gif", "png", "jpeg", "jpg"],
          minSizeKb: 0,
          maxSizeKb: 1e12,
          maxPages: 4294967295,
          concurrency: 1000,
          user: "anna",
          password: "from the file",
          cookies: "sid=1",
        };
        const answers = {
          get_settings: { language: "en", theme: "light", ui: { feedbackPrompt: "never", statsPrompt: "ok" } },
          list_downloads: [],
          list_queues: [],
          app_info: { version: "1.0.0", os: "linux" },
          set_ui_language: null,
          "plugin:dialog|open": "/home/u/site.zorvgrab",
          "plugin:dialog|save": "/home/u/mine",
          grabber_load_project: project,
          grabber_save_project: "/home/u/mine.zorvgrab",
        };
        window.__shellAnswer = (name) => {
          if (name === window.__fail) throw "cannot read /home/u/site.zorvgrab: not a regular file";
          if (name in answers) return answers[name];
          if (name.startsWith("plugin:")) return null;
          throw `Command ${name} not found`;
        };
      });
      await w.goto(base);
      await w.locator('.tool[data-action="grabber"]').click();
      const dialog = w.getByRole("dialog", { name: "Site Grabber" });
      const posted = async (name) =>
        (await w.evaluate(() => window.__posted.map((m) => ({ name: m.name, args: JSON.parse(m.args) }))))
          .filter((m) => m.name === name)
          .map((m) => m.args);
      await w.evaluate(() => (window.__fail = "grabber_load_project"));
      await dialog.getByRole("button", { name: "Open…" }).click();
      await w.getByText("Could not open the project: cannot read /home/u/site.zorvgrab: not a regular file").waitFor();
      await w.evaluate(() => (window.__fail = null));
      await dialog.getByRole("button", { name: "Open…" }).click();
      // The notice lies over the dialog's footer until it goes: a click takes it away.
      await w.getByText("Project loaded. Type the password for anna again.").click();
      const [open] = await posted("plugin:dialog|open");
      const filters = JSON.stringify([{ name: "Zorv grabber project", extensions: ["zorvgrab"] }]);
      expect(
        open.title === "Open grabber project" && JSON.stringify(open.filters) === filters && open.multiple === false,
        `open ${JSON.stringify(open)}`,
      );
      expect(
        (await dialog.getByPlaceholder("https://example.com/gallery/").inputValue()) === "https://example.com/gallery/",
        "start page",
      );
      expect((await dialog.getByRole("textbox", { name: "user name" }).inputValue()) === "anna", "user name");
      expect((await dialog.getByLabel("password").inputValue()) === "", "the password is never shown");
      expect((await dialog.getByRole("textbox", { name: "Cookies:" }).inputValue()) === "sid=1", "cookies");
      await dialog.getByRole("button", { name: "Next" }).click();
      const value = (name) => dialog.getByRole("spinbutton", { name }).inputValue();
      const shown = [
        await value("Link depth:"),
        await value("Other sites depth:"),
        await value("Max. pages:"),
        await value("Pages at once:"),
      ];
      expect(JSON.stringify(shown) === '["20","5","100000","16"]', `clamped ${JSON.stringify(shown)}`);
      expect(
        (await dialog.getByRole("textbox", { name: "Only explore addresses matching" }).inputValue()) ===
          "*/a/*\n*/b/*",
        "patterns",
      );
      await dialog.getByRole("button", { name: "Next" }).click();
      expect(
        await dialog.getByRole("radio", { name: "All pictures" }).isChecked(),
        "the pictures preset is found in any order",
      );
      expect(
        (await dialog.getByRole("spinbutton", { name: "At most:" }).inputValue()) === "100000000",
        "the size is clamped",
      );
      await dialog.getByRole("button", { name: "Back" }).click();
      await dialog.getByRole("button", { name: "Back" }).click();
      await dialog.getByLabel("password").fill("typed");
      await dialog.getByRole("button", { name: "Save…" }).click();
      await w.getByText("Project saved to /home/u/mine.zorvgrab (without the password).").waitFor();
      const [save] = await posted("plugin:dialog|save");
      expect(
        save.title === "Save grabber project" &&
          save.defaultPath === "example.com.zorvgrab" &&
          JSON.stringify(save.filters) === filters,
        `save ${JSON.stringify(save)}`,
      );
      const [saved] = await posted("grabber_save_project");
      expect(
        saved.path === "/home/u/mine" && saved.project.maxPages === 100000 && saved.project.user === "anna",
        `saved ${JSON.stringify(saved)}`,
      );
      await w.close();
    },
  );

  await step("grabber: in the smallest main window every step keeps its footer in sight", async () => {
    const { w } = await openPage(context, base);
    await w.setViewportSize({ width: 760, height: 460 });
    await w.evaluate(() =>
      window.__zorvMockEmit("settings-changed", { ...window.__zorvMockSettings(), language: "de" }),
    );
    await w.waitForFunction(() => document.documentElement.lang === "de");
    const dialog = await openGrabber(w, { files: 40, perStep: 40, stepMs: 20 }, null);
    const primary = dialog.locator(".dialog-footer .btn.primary");
    const outside = [];
    const check = async (name) => {
      const box = await dialog.boundingBox();
      const button = await primary.boundingBox();
      if (box.y < 0 || box.y + box.height > 460 || button.y + button.height > 460) outside.push(name);
    };
    await dialog.locator("input").first().fill("https://example.com/gallery/");
    await dialog.locator(".dialog-body input[type=checkbox]").first().check();
    await check("start");
    await primary.click();
    await check("explore");
    await primary.click();
    await check("files");
    await w.screenshot({ path: join(shots, "grabber-files-small.png") });
    await primary.click();
    await dialog.locator(".gr-row").first().waitFor();
    await check("run");
    await w.screenshot({ path: join(shots, "grabber-run-small.png") });
    expect(outside.length === 0, `out of the window: ${outside.join(", ")}`);
    await w.close();
  });

  // German and Russian have the longest texts; the others are checked as well, without pictures.
  for (const language of ["de", "ru", "fr", "es", "pt", "hi", "ne", "zh", "ja"]) {
    const pictures = language === "de" || language === "ru";
    await step(`grabber: every step in ${language} is translated and fits`, async () => {
      const { w } = await openPage(context, base);
      await w.evaluate(
        (code) => window.__zorvMockEmit("settings-changed", { ...window.__zorvMockSettings(), language: code }),
        language,
      );
      await w.waitForFunction((code) => document.documentElement.lang === code, language);
      const dialog = await openGrabber(w, { files: 3, perStep: 3, stepMs: 20 }, null);
      const shot = async (name) =>
        pictures && (await w.screenshot({ path: join(shots, `grabber-${name}-${language}.png`) }));
      const primary = dialog.locator(".dialog-footer .btn.primary");
      const cut = [];
      await dialog.locator("input").first().fill("https://example.com/gallery/");
      await dialog.locator(".dialog-body input[type=checkbox]").first().check();
      cut.push(...(await cutTexts(dialog)));
      await shot("start");
      await primary.click();
      await dialog.locator("fieldset").first().waitFor();
      cut.push(...(await cutTexts(dialog)));
      await shot("explore");
      await primary.click();
      await dialog.getByRole("radio").first().waitFor();
      cut.push(...(await cutTexts(dialog)));
      await shot("files");
      await primary.click();
      await dialog.locator(".gr-row").nth(2).waitFor();
      await dialog.locator(".gr-row").first().click();
      cut.push(...(await cutTexts(dialog)));
      await shot("run");
      expect(cut.length === 0, `cut or out of the dialog: ${JSON.stringify(cut)}`);
      const missing = await w.evaluate(() => window.__zorvUntranslated());
      expect(missing.length === 0, `shown in English: ${JSON.stringify(missing)}`);
      await w.close();
    });
  }
}

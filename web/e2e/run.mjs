// Drives the built page in headless Chromium against the mock back end: the main window's
// everyday path (add, progress, pause, resume, delete), keyboard navigation, and screenshots of
// each main screen kept under build/web-screens for a person to look at.
import { createServer } from "node:http";
import { readFile, mkdir } from "node:fs/promises";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { attentionSteps } from "./attention.mjs";
import { bigListSteps } from "./biglist.mjs";
import {
  dialogSteps,
  grabberSteps,
  languageSteps,
  loadSteps,
  paneSteps,
  schedulerSteps,
  toolSteps,
  zipSteps,
} from "./dialogs.mjs";
import { keyboardSteps } from "./keyboard.mjs";
import { linksSteps } from "./links.mjs";
import { fileInfoSteps } from "./fileinfo.mjs";
import { looksSteps } from "./looks.mjs";
import { playerSteps } from "./player.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const dist = resolve(here, "../dist");
const shots = resolve(here, "../../build/web-screens");
const executablePath = process.env.CHROMIUM ?? "/usr/bin/chromium";
const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

function serve() {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    const file = join(dist, path === "/" ? "index.html" : path);
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

const results = [];
// E2E_ONLY=<text> runs only the steps whose names contain the text (for working on one screen).
const only = process.env.E2E_ONLY;
async function step(name, fn) {
  if (only && !name.includes(only)) return;
  const started = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    results.push({ name, ok: false });
    console.log(
      `FAIL ${name}\n     ${String(e?.stack ?? e)
        .split("\n")
        .slice(0, 4)
        .join("\n     ")}`,
    );
  }
}

function expect(cond, message) {
  if (!cond) throw new Error(message);
}

// The shell's own bridge script, as the program injects it into every window, taken from its
// source so that the page is checked against the real thing. Chromium has no WebKit message
// handler: `window.__shellAnswer(name, args, body)` (set by each step) answers in its place.
const bridgeSource = await readFile(resolve(here, "../../platform/linux/desktop/web_window.cpp"), "utf8");
const bridgeMatch = /BridgeScript = R"JS\(([\s\S]*?)\)JS"/.exec(bridgeSource);
if (!bridgeMatch) throw new Error("the bridge script is not in platform/linux/desktop/web_window.cpp");
function bridgeFor(label) {
  return bridgeMatch[1].replace("@LABEL@", JSON.stringify(label));
}
async function installShell(page, label, setup) {
  await page.addInitScript(setup);
  await page.addInitScript(() => {
    window.__posted = [];
    window.webkit = {
      messageHandlers: {
        zorv: {
          // The shell answers with a JSON text, or rejects with a sentence.
          postMessage(m) {
            window.__posted.push(m);
            const args = JSON.parse(m.args);
            try {
              return Promise.resolve(JSON.stringify(window.__shellAnswer(m.name, args, m.body) ?? null));
            } catch (error) {
              return Promise.reject(String(error));
            }
          },
        },
      },
    };
  });
  await page.addInitScript({ content: bridgeFor(label) });
}

const server = await serve();
const base = `http://127.0.0.1:${server.address().port}/`;
await mkdir(shots, { recursive: true });
// Media may start without a gesture, as in the program's player windows (their autoplay policy).
const browser = await chromium.launch({
  executablePath,
  headless: true,
  args: ["--no-sandbox", "--autoplay-policy=no-user-gesture-required"],
});
const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
const errors = [];
const page = await context.newPage();
page.on("pageerror", (e) => errors.push(String(e)));
page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
// Fast fake transfers: 1 MiB per 100 ms of a 400 MiB file, so a download runs for 40 s.
await page.addInitScript(() => {
  window.__ZORV_MOCK__ = { tickMs: 100, bytesPerTick: 1 << 20, fileSize: 400 << 20 };
});

const row = (name) => page.locator(".row", { hasText: name });
const status = (name) => row(name).locator(".col-status");

try {
  await step("the main window lists the downloads it is given", async () => {
    await page.goto(base);
    await page.locator(".row").first().waitFor();
    expect((await page.locator(".row").count()) === 3, "three seeded rows");
    expect((await page.title()) === "Zorv", "title");
    await page.screenshot({ path: join(shots, "main.png") });
  });

  await step("the usage-statistics card asks once and goes on OK", async () => {
    const card = page.getByRole("region", { name: "Anonymous usage statistics" });
    await card.waitFor();
    expect(await card.getByText(/the Linux version/).isVisible(), "names the system");
    await page.screenshot({ path: join(shots, "stats-card.png") });
    await card.getByRole("button", { name: "OK" }).click();
    await card.waitFor({ state: "detached" });
  });

  const name = "big-file.iso";
  await step("an added address appears as a row and makes progress", async () => {
    await page.getByRole("button", { name: "Add URL" }).first().click();
    const field = page.getByPlaceholder("https://");
    await field.fill("https://example.com/dl/" + name);
    await page.screenshot({ path: join(shots, "add-url.png") });
    await field.press("Enter");
    await row(name).waitFor();
    await page.waitForFunction((n) => {
      const r = [...document.querySelectorAll(".row")].find((e) => e.textContent.includes(n));
      return r && /\d+\.\d\d%/.test(r.querySelector(".col-status")?.textContent ?? "");
    }, name);
    const first = parseFloat(await status(name).innerText());
    await page.waitForFunction(
      ([n, before]) => {
        const r = [...document.querySelectorAll(".row")].find((e) => e.textContent.includes(n));
        return parseFloat(r?.querySelector(".col-status .label")?.textContent ?? "0") > before;
      },
      [name, first],
    );
    expect(await page.getByText("1 active").isVisible(), "status bar counts the active download");
    await page.screenshot({ path: join(shots, "downloading.png") });
  });

  await step("stop pauses the selected download and resume starts it again", async () => {
    await row(name).click();
    await page.locator('.tool[data-action="stop"]').click();
    await status(name)
      .getByText(/^Stopped/)
      .waitFor();
    const stoppedAt = await status(name).innerText();
    await page.locator('.tool[data-action="resume"]').click();
    await status(name).locator(".progress:not(.slim)").waitFor();
    expect(stoppedAt.startsWith("Stopped"), "stopped label");
  });

  await step("keyboard: Home, Down and Shift+End move and extend the selection", async () => {
    await page.locator(".list-body").focus();
    await page.keyboard.press("Home");
    const selectedIds = () => page.$$eval(".row.selected", (rs) => rs.map((r) => Number(r.dataset.id)));
    expect(JSON.stringify(await selectedIds()) === "[1]", "Home selects the first row");
    await page.keyboard.press("ArrowDown");
    expect(JSON.stringify(await selectedIds()) === "[2]", "Down moves to the second row");
    await page.keyboard.press("Shift+End");
    expect((await selectedIds()).length === 3, "Shift+End selects from the anchor to the end");
    await page.keyboard.press("ArrowUp");
    expect((await selectedIds()).length === 1, "a plain move collapses the selection");
  });

  await step("the context menu offers the actions for the selection", async () => {
    await row(name).click({ button: "right" });
    await page.locator(".popup .menu-item", { hasText: "Properties…" }).waitFor();
    await page.screenshot({ path: join(shots, "context-menu.png") });
    await page.keyboard.press("Escape");
    expect((await page.locator(".popup").count()) === 0, "Escape closes the menu");
  });

  await step("Delete asks, then removes the row", async () => {
    await row(name).click();
    await page.keyboard.press("Delete");
    await page.getByRole("dialog", { name: "Delete downloads" }).waitFor();
    await page.screenshot({ path: join(shots, "delete-dialog.png") });
    await page.getByRole("button", { name: "Delete", exact: true }).last().click();
    await row(name).waitFor({ state: "detached" });
    expect((await page.locator(".row").count()) === 3, "back to the three seeded rows");
  });

  await step("dropping a text with one address twice adds it once, without the full stop", async () => {
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData("text/plain", "see https://example.com/dropped.zip, or https://example.com/dropped.zip.");
      document
        .querySelector(".list-body")
        .dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    await row("dropped.zip").waitFor();
    expect((await row("dropped.zip").count()) === 1, "one row");
    await row("dropped.zip").click();
    await page.locator('.tool[data-action="stop"]').click();
    await page.keyboard.press("Delete");
    await page.getByRole("button", { name: "Delete", exact: true }).last().click();
    await row("dropped.zip").waitFor({ state: "detached" });
  });

  await step("searching and choosing a side-panel node filter the list", async () => {
    await page.keyboard.press("Control+f");
    await page.keyboard.type("concert");
    await page.waitForFunction(() => document.querySelectorAll(".row").length === 1);
    await page.keyboard.press("Escape");
    await page.locator('.node[data-node="finished"]').click();
    await page.waitForFunction(() => document.querySelectorAll(".row").length === 1);
    await page.locator('.node[data-node="all"]').click();
  });

  await step("properties, about and the when-done countdown open over the list", async () => {
    await row("concert.flac").click({ button: "right" });
    await page.locator(".popup .menu-item", { hasText: "Properties…" }).click();
    await page.getByRole("dialog", { name: "Properties — concert.flac" }).getByText("Main download queue").count();
    await page.getByRole("dialog", { name: "Properties — concert.flac" }).getByText("Stopped (40.00%)").waitFor();
    await page.screenshot({ path: join(shots, "properties.png") });
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await page.evaluate(() => window.__zorvMockEmit("menu-action", "about"));
    await page.getByRole("dialog", { name: "About Zorv" }).getByText("Version 0.1").waitFor();
    await page.screenshot({ path: join(shots, "about.png") });
    await page.evaluate(() =>
      window.__zorvMockEmit("when-done-countdown", {
        action: "shutdown",
        secondsLeft: 30,
        queueName: "Main download queue",
      }),
    );
    await page.getByText("The computer will shut down in 30 seconds.").waitFor();
    await page.evaluate(() =>
      window.__zorvMockEmit("when-done-countdown", {
        action: "shutdown",
        secondsLeft: 1,
        queueName: "Main download queue",
      }),
    );
    await page.getByText("The computer will shut down in 1 second.").waitFor();
    await page.screenshot({ path: join(shots, "countdown.png") });
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Downloads finished" }).waitFor({ state: "detached" });
    expect(
      (await page.getByRole("dialog", { name: "About Zorv" }).count()) === 1,
      "Escape reached the countdown first",
    );
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
  });

  await step("the service lock covers the window, swallows keys and lifts on Check again", async () => {
    await page.evaluate(() =>
      window.__zorvMockEmit("service-lock-changed", {
        locked: true,
        reason: "maintenance",
        title: "",
        message: "Back at noon.",
        updateUrl: null,
        minVersion: null,
        appVersion: "0.1.0",
        checkedAt: null,
      }),
    );
    const overlay = page.getByRole("alertdialog", { name: "Work is in progress" });
    await overlay.getByText("Back at noon.").waitFor();
    const focused = await page.evaluate(() => document.activeElement?.textContent);
    expect(focused === "Check again", `focus on ${focused}`);
    await page.keyboard.press("Control+n");
    await page.keyboard.press("Tab");
    expect((await page.getByRole("dialog").count()) === 0, "keys do not reach the page");
    await page.screenshot({ path: join(shots, "service-lock.png") });
    await overlay.getByRole("button", { name: "Check again" }).click();
    await overlay.waitFor({ state: "detached" });
    expect((await page.locator("#root[inert]").count()) === 0, "root usable again");
  });

  await step("a narrow window moves the trailing toolbar buttons behind »", async () => {
    await page.setViewportSize({ width: 460, height: 720 });
    await page.locator(".tool.overflow").waitFor();
    const shown = await page.$$eval(".toolbar > .tool[data-action]", (bs) => bs.map((b) => b.dataset.action));
    expect(!shown.includes("browser") && shown[0] === "add", `shown: ${shown}`);
    await page.locator(".tool.overflow").click();
    await page.locator(".popup .menu-item", { hasText: "Browser" }).waitFor();
    await page.screenshot({ path: join(shots, "toolbar-overflow.png") });
    await page.keyboard.press("Escape");
    await page.setViewportSize({ width: 1280, height: 720 });
    await page.locator(".tool.overflow").waitFor({ state: "detached" });
    expect((await page.locator('.toolbar > .tool[data-action="browser"]').count()) === 1, "browser button back");
  });

  await step("a dark system scheme re-themes the open page", async () => {
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    await page.screenshot({ path: join(shots, "main-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });
  });

  await step("an unknown route names the hash it could not show", async () => {
    const other = await context.newPage();
    await other.goto(base + "#/links/abc");
    await other.getByText("Unknown view “#/links/abc”.").waitFor();
    await other.screenshot({ path: join(shots, "unknown-view.png") });
    await other.close();
  });

  await step("the progress window follows its download and resumes it", async () => {
    const w = await context.newPage();
    await w.setViewportSize({ width: 460, height: 300 });
    await w.addInitScript(() => {
      window.__ZORV_MOCK__ = { tickMs: 100, bytesPerTick: 1 << 20, fileSize: 400 << 20 };
    });
    await w.goto(base + "#/progress/2");
    await w.getByText("40.0%").waitFor();
    expect((await w.title()) === "40% concert.flac", `title ${await w.title()}`);
    await w.getByRole("button", { name: "Resume" }).click();
    await w.getByText("Receiving data…").waitFor();
    await w.getByRole("button", { name: "Pause" }).waitFor();
    await w.screenshot({ path: join(shots, "progress-window.png") });
    await w.setViewportSize({ width: 460, height: 480 });
    await w.getByRole("button", { name: "Details" }).click();
    await w.waitForFunction(() => document.querySelectorAll(".seg-row").length === 4);
    await w.screenshot({ path: join(shots, "progress-details.png") });
    await w.getByRole("tab", { name: "Speed limit" }).click();
    await w.getByRole("checkbox", { name: "Limit to" }).check();
    await w.getByRole("button", { name: "Apply" }).click();
    await w.getByText("Limited to 256 KB/s").waitFor();
    await w.close();
  });

  await step("a batch pattern previews its addresses and adds them", async () => {
    const w = await context.newPage();
    await w.goto(base);
    await w.locator(".row").first().waitFor();
    await w.getByRole("menuitem", { name: "Tasks", exact: true }).dispatchEvent("mousedown");
    await w.locator(".menu-item", { hasText: "Add batch download…" }).click();
    const dialog = w.getByRole("dialog", { name: "Batch download" });
    await dialog.getByText("20 files").waitFor();
    await dialog.getByText("https://example.com/photos/img_001.jpg").waitFor();
    await dialog.getByRole("radio", { name: "Letters" }).check();
    await dialog.getByText("26 files").waitFor();
    await w.screenshot({ path: join(shots, "batch.png") });
    await dialog.getByRole("textbox").first().fill("https://example.com/a.jpg");
    await dialog.getByText("Put a * where the number or letter goes.").waitFor();
    expect(await dialog.getByRole("button", { name: "OK" }).isDisabled(), "OK waits for a preview of this pattern");
    await dialog.getByRole("textbox").first().fill("https://example.com/p*.jpg");
    await dialog.getByText("https://example.com/pz.jpg").waitFor();
    await dialog.getByRole("button", { name: "OK" }).click();
    await dialog.waitFor({ state: "detached" });
    await w.waitForFunction(() => document.querySelector(".node[data-node='all'] .count")?.textContent === "29");
    await w.close();
  });

  await step("the update dialog shows what is new, downloads and can be cancelled", async () => {
    const w = await context.newPage();
    await w.goto(base);
    await w.locator(".row").first().waitFor();
    await w.evaluate(() =>
      window.__zorvMockEmit("update-available", {
        version: "0.2.0",
        currentVersion: "0.1.0",
        date: "2026-12-01",
        changelog:
          "## 0.2.0 - 2026-12-01\n### Added\n- **Scheduler**: queues start at night\n### Fixed\n- `file://` links no longer crash\n## 0.1.0\n- First",
      }),
    );
    const dialog = w.getByRole("dialog", { name: "Software Update" });
    await dialog.getByText("Zorv 0.2 is available").waitFor();
    expect((await dialog.getByText("First").count()) === 0, "only releases newer than the running one");
    await w.screenshot({ path: join(shots, "update-available.png") });
    await dialog.getByRole("button", { name: "Update and Restart" }).click();
    await dialog.getByText(/of 8\.00 MB/).waitFor();
    await w.screenshot({ path: join(shots, "update-downloading.png") });
    await w.keyboard.press("Escape");
    await dialog.getByRole("button", { name: "Update and Restart" }).waitFor();
    await dialog.getByRole("button", { name: "Later" }).click();
    await dialog.waitFor({ state: "detached" });
    await w.getByRole("menuitem", { name: "Help", exact: true }).dispatchEvent("mousedown");
    await w.locator(".menu-item", { hasText: "Check for Updates…" }).click();
    await dialog.getByText("You're up to date").waitFor();
    await w.close();
  });

  await step("leftover partial files are listed, ticked and deleted after a confirmation", async () => {
    const w = await context.newPage();
    await w.goto(base);
    await w.locator(".row").first().waitFor();
    // The options dialog that opens this one comes later; the mock's hook stands in for it.
    await w.evaluate(() => window.__zorvOpenModal({ kind: "orphans" }));
    const dialog = w.getByRole("dialog", { name: "Leftover partial files" });
    await dialog.getByText("2 items, 9.00 MB · 2 selected (9.00 MB)").waitFor();
    await dialog.getByText("old.iso.zorvpart").click();
    await dialog.getByText("2 items, 9.00 MB · 1 selected (6.00 MB)").waitFor();
    await w.screenshot({ path: join(shots, "orphans.png") });
    await dialog.getByRole("button", { name: "Delete selected" }).click();
    await w.getByText("Delete 1 partial file (6.00 MB)? It cannot be resumed afterwards.").waitFor();
    await w.getByRole("dialog", { name: "Delete leftover files" }).getByRole("button", { name: "Delete" }).click();
    await w.getByText("Deleted 1 leftover partial file.").waitFor();
    await dialog.getByText("1 item, 3.00 MB · 1 selected (3.00 MB)").waitFor();
    await w.close();
  });

  await step("the feedback prompt opens from the Help menu and closes once", async () => {
    const w = await context.newPage();
    await w.goto(base);
    await w.locator(".row").first().waitFor();
    await w.getByRole("menuitem", { name: "Help", exact: true }).dispatchEvent("mousedown");
    await w.locator(".menu-item", { hasText: "Report a Bug or Suggest a Feature…" }).click();
    const dialog = w.getByRole("dialog", { name: "Feedback" });
    await dialog.getByText("Suggest a feature").waitFor();
    await w.screenshot({ path: join(shots, "feedback.png") });
    await dialog.getByRole("button", { name: "Not now" }).click();
    await dialog.waitFor({ state: "detached" });
    await w.close();
  });

  await step("the browser-extension prompt comes up when no extension is found", async () => {
    const w = await context.newPage();
    await w.addInitScript(() => {
      window.__ZORV_MOCK__ = { extensionMissing: true };
    });
    await w.goto(base);
    const dialog = w.getByRole("dialog", { name: "Browser extension" });
    await dialog.getByText("Add Zorv to your browser").waitFor();
    expect((await dialog.getByRole("button", { name: "Add to Firefox" }).count()) === 0, "only Chrome offered");
    await w.screenshot({ path: join(shots, "extension-prompt.png") });
    await dialog.getByRole("button", { name: "Not now" }).click();
    await dialog.waitFor({ state: "detached" });
    await w.close();
  });

  await step("the completion window shows the finished download", async () => {
    const w = await context.newPage();
    await w.setViewportSize({ width: 460, height: 230 });
    await w.goto(base + "#/complete/1");
    await w.getByText("ubuntu-24.04-desktop-amd64.iso", { exact: true }).waitFor();
    await w.getByRole("button", { name: "Open", exact: true }).waitFor();
    expect((await w.title()) === "Download complete", "title");
    await w.screenshot({ path: join(shots, "complete-window.png") });
    await w.close();
  });

  await step("inside a shell: commands, events and the ready report use the shell's bridge", async () => {
    const shell = await context.newPage();
    await installShell(shell, "main", () => {
      const row = (id, status, downloaded) => ({
        id,
        url: `https://h/${id}.bin`,
        finalUrl: null,
        fileName: `${id}.bin`,
        saveDir: "/d",
        savePath: `/d/${id}.bin`,
        size: 1000,
        downloaded,
        status,
        error: null,
        speed: 0,
        eta: null,
        resumable: true,
        connections: 0,
        maxConnections: 8,
        category: "general",
        queueId: null,
        description: "",
        referer: null,
        kind: "http",
        mime: null,
        addedAt: 0,
        lastTryAt: null,
        completedAt: null,
        speedLimit: null,
        stage: null,
      });
      const answers = {
        get_settings: { language: "en", theme: "dark", ui: {} },
        list_downloads: [row(7, "stopped", 250)],
        list_queues: [],
        set_ui_language: null,
        app_info: { version: "1.0.0-beta.1", os: "linux" },
        import_dropped_files: { count: 0, files: 1, truncated: false, errors: [] },
      };
      window.__row = row;
      window.__shellAnswer = (name, args, body) => {
        if (name === "import_dropped_files") window.__body = body;
        if (name.startsWith("plugin:")) return null;
        if (name in answers) return answers[name];
        throw `Command ${name} not found`;
      };
    });
    await shell.goto(base);
    await shell.locator(".row").first().waitFor();
    await shell.waitForFunction(() =>
      window.__posted.some((m) => m.name === "plugin:event|emit" && JSON.parse(m.args).event === "zorv-ready"),
    );
    const posted = await shell.evaluate(() => window.__posted.map((m) => ({ name: m.name, args: JSON.parse(m.args) })));
    const ready = posted.find((m) => m.name === "plugin:event|emit" && m.args.event === "zorv-ready").args;
    expect(ready.payload.label === "main" && Number.isInteger(ready.payload.ms), "ready report");
    const first = posted.find((m) => !m.name.startsWith("plugin:"));
    expect(first.name === "get_settings" && JSON.stringify(first.args) === "{}", "command call form");
    expect(
      posted.some((m) => m.name === "set_ui_language" && m.args.code === "en"),
      "language sent",
    );
    expect(
      posted.some((m) => m.name === "plugin:window|set_theme" && m.args.theme === "dark"),
      "window theme",
    );
    expect(await shell.getByText("BETA").isVisible(), "beta badge from app_info");
    // A byte body goes through the same bridge, as base64 beside null arguments.
    await shell.evaluate(() => window.__zorv.invoke("import_dropped_files", new Uint8Array([0, 1, 2, 250, 255])));
    expect((await shell.evaluate(() => window.__body)) === "AAEC+v8=", "byte body as base64");
    await shell.evaluate(() =>
      window.__zorv.dispatch("downloads-changed", { items: [window.__row(7, "downloading", 500)], removed: [] }),
    );
    await shell.locator(".row .col-status", { hasText: "50.00%" }).waitFor();
    await shell.evaluate(() => window.__zorv.dispatch("downloads-changed", { items: [], removed: [7] }));
    await shell.locator(".row").waitFor({ state: "detached" });
    // A refusal reaches the caller as the sentence itself.
    const refused = await shell.evaluate(() =>
      window.__zorv.invoke("no_such_command", {}).then(
        () => "answered",
        (e) => e,
      ),
    );
    expect(refused === "Command no_such_command not found", `refusal: ${refused}`);
    await shell.close();
  });

  await step("a window speaks the language of its settings and tells the core", async () => {
    const w = await context.newPage();
    await installShell(w, "main", () => {
      window.__shellAnswer = (name) => {
        switch (name) {
          case "get_settings":
            return { language: "ja", theme: "light", ui: {} };
          case "list_downloads":
          case "list_queues":
            return [];
          case "app_info":
            return { version: "1.0.0", os: "linux" };
          default:
            if (name.startsWith("plugin:") || name === "set_ui_language") return null;
            throw `Command ${name} not found`;
        }
      };
    });
    await w.goto(base);
    await w.getByRole("button", { name: "URL を追加" }).first().waitFor();
    expect((await w.evaluate(() => document.documentElement.lang)) === "ja", "document language");
    const sent = await w.evaluate(() =>
      window.__posted.filter((m) => m.name === "set_ui_language").map((m) => JSON.parse(m.args).code),
    );
    expect(sent.includes("ja"), `set_ui_language ${JSON.stringify(sent)}`);
    await w.screenshot({ path: join(shots, "main-window-ja.png") });
    await w.close();
  });

  await step("inside a shell: a build without an update key or a report address offers neither", async () => {
    // The same page twice: a full build shows what the bare one must not, under the same clock.
    for (const full of [true, false]) {
      const w = await context.newPage();
      await w.clock.install();
      await w.addInitScript((f) => (window.__full = f), full);
      await installShell(w, "main", () => {
        const answers = {
          get_settings: { language: "en", usageStats: true, checkForUpdates: true, ui: { feedbackPrompt: "never" } },
          list_downloads: [],
          list_queues: [],
          app_info: { version: "2.0.0", os: "linux", canUpdate: window.__full, sendsUsageReports: window.__full },
        };
        window.__shellAnswer = (name) => {
          if (name in answers) return answers[name];
          if (name.startsWith("plugin:") || name === "set_ui_language") return null;
          throw `Command ${name} not found`;
        };
      });
      await w.goto(base);
      await w.getByRole("menuitem", { name: "Help", exact: true }).waitFor();
      await w.clock.runFor(5000);
      const card = w.getByRole("region", { name: "Anonymous usage statistics" });
      if (full) await card.waitFor();
      await w.getByRole("menuitem", { name: "Help", exact: true }).dispatchEvent("mousedown");
      await w.locator(".menu-item", { hasText: "About Zorv" }).waitFor();
      const menuCheck = await w.locator(".menu-item", { hasText: "Check for Updates…" }).count();
      await w.locator(".menu-item", { hasText: "About Zorv" }).click();
      const about = w.getByRole("dialog", { name: "About Zorv" });
      await about.getByText("Version 2.0").waitFor();
      const aboutCheck = await about.getByRole("button", { name: "Check for Updates…" }).count();
      await w.screenshot({ path: join(shots, full ? "about-full-build.png" : "about-bare-build.png") });
      await w.keyboard.press("Escape");
      await about.waitFor({ state: "detached" });
      await w.keyboard.press("Control+Comma");
      const general = w.getByRole("dialog", { name: "General" });
      await general.getByRole("switch", { name: "Ask before deleting downloads" }).waitFor();
      const autoCheck = await general.getByRole("switch", { name: "Check for updates automatically" }).count();
      const statsSwitch = await general.getByRole("switch", { name: "Send anonymous usage statistics" }).count();
      const cardShown = await card.count();
      const seen = { cardShown, menuCheck, aboutCheck, autoCheck, statsSwitch };
      const want = full ? 1 : 0;
      expect(
        Object.values(seen).every((n) => n === want),
        `${full ? "full" : "bare"} build: ${JSON.stringify(seen)}`,
      );
      await w.close();
    }
  });

  await step("inside a shell: a progress window asks for the height of its content", async () => {
    const w = await context.newPage();
    await w.setViewportSize({ width: 460, height: 600 });
    await installShell(w, "progress-3", () => {
      const detail = {
        id: 3,
        url: "https://h/3.bin",
        finalUrl: null,
        fileName: "3.bin",
        saveDir: "/d",
        savePath: "/d/3.bin",
        size: 1000,
        downloaded: 250,
        status: "stopped",
        error: null,
        speed: 0,
        eta: null,
        resumable: true,
        connections: 0,
        maxConnections: 8,
        category: "general",
        queueId: null,
        description: "",
        referer: null,
        kind: "http",
        mime: null,
        addedAt: 0,
        lastTryAt: null,
        completedAt: null,
        speedLimit: null,
        stage: null,
        segments: [],
        log: [],
        completion: null,
      };
      window.__heights = [];
      window.__shellAnswer = (name, args) => {
        switch (name) {
          case "get_settings":
            return { language: "en", theme: "light", ui: {} };
          case "get_download":
            return detail;
          case "service_lock":
            return { locked: false };
          case "plugin:window|is_maximized":
          case "plugin:window|is_minimized":
          case "plugin:window|is_fullscreen":
            return false;
          case "plugin:window|inner_size":
            return { width: 460, height: window.innerHeight };
          case "plugin:window|set_size":
            window.__heights.push(args.height);
            return null;
          default:
            if (name.startsWith("plugin:")) return null;
            throw `Command ${name} not found`;
        }
      };
    });
    await w.goto(base + "#/progress/3");
    await w.getByText("25.0%").waitFor();
    await w.waitForFunction(() => window.__heights.length > 0);
    const [height] = await w.evaluate(() => window.__heights);
    const content = await w.evaluate(() =>
      Math.ceil(document.querySelector("[data-fit-root]").getBoundingClientRect().height),
    );
    expect(height === content && height < 600, `asked ${height}, content ${content}`);
    await w.close();
  });

  await step("inside a shell: the self-test window runs every check and hands its report back", async () => {
    const w = await context.newPage();
    await w.setViewportSize({ width: 760, height: 640 });
    // A core that knows only a few commands: the checks fail with the dispatcher's answer, and a
    // check whose outside program is missing is skipped with the reason.
    await installShell(w, "selftest", () => {
      window.__reports = [];
      window.__shellAnswer = (name, args) => {
        switch (name) {
          case "get_settings":
            return { language: "en", theme: "light", ui: {} };
          case "service_lock":
            return { locked: true, kind: "maintenance", title: "Down", message: "Down" };
          case "app_info":
            return { name: "Zorv", version: "1.2.3", os: "linux", dataDir: "/d", ffmpegFound: false };
          case "selftest_report":
            window.__reports.push(args.report);
            return "/d/selftest.json";
          default:
            if (name.startsWith("plugin:")) return null;
            throw `Command ${name} not found`;
        }
      };
    });
    await w.goto(base + "#/selftest?dir=/tmp/st&base=http://127.0.0.1:9");
    await w.getByText("Self-test finished").waitFor({ timeout: 15000 });
    const [report] = await w.evaluate(() => window.__reports);
    expect(report?.results?.length === 36, `report of ${report?.results?.length} results`);
    const by = Object.fromEntries(report.results.map((r) => [r.name, r]));
    expect(by.appInfo.ok && by.appInfo.detail === "v1.2.3 linux ffmpeg=false", JSON.stringify(by.appInfo));
    const grabber = by["grabber: crawl test page"];
    expect(
      !grabber.ok && !grabber.skipped && grabber.detail === "Command grabber_start not found",
      JSON.stringify(grabber),
    );
    const basic = by["download: add + complete"];
    expect(!basic.ok && basic.detail === "Command add_download not found", JSON.stringify(basic));
    const moved = by["download: move completed file"];
    expect(!moved.ok && moved.detail === "no completed download to move", JSON.stringify(moved));
    // The player is built: its checks fail here with the dispatcher's answer instead of being skipped.
    const served = by["player: serve a completed file"];
    expect(!served.ok && !served.skipped && served.detail === "Command add_download not found", JSON.stringify(served));
    const audio = by["media: audio only"];
    expect(
      audio.skipped && audio.detail === "skipped: ffmpeg was not found, and an MPEG-TS audio track needs it",
      JSON.stringify(audio),
    );
    // Without the tool commands both yt-dlp checks fail: only a status that says "not found" skips.
    for (const name of ["tools: yt-dlp status", "media: site page through yt-dlp"]) {
      expect(!by[name].ok && by[name].detail === "Command tool_status not found", JSON.stringify(by[name]));
    }
    expect(report.passed === 1 && report.skipped === 1 && report.failed === 34, JSON.stringify(report));
    expect((await w.locator(".selftest tr").count()) === 36, "one row per check");
    expect((await w.locator(".lock-overlay").count()) === 0, "the service lock is never drawn over the self-test");
    await w.screenshot({ path: join(shots, "selftest.png") });
    await w.close();
  });

  await dialogSteps({ context, base, step, expect, shots, errors });
  await paneSteps({ context, base, step, expect, shots });
  await loadSteps({ context, base, step, expect });
  await toolSteps({ context, base, step, expect });
  await languageSteps({ context, base, step, expect, shots });
  await schedulerSteps({ context, base, step, expect, shots });
  await zipSteps({ context, base, step, expect, shots });
  await grabberSteps({ context, base, step, expect, shots, installShell });
  await attentionSteps({ context, base, step, expect, shots, installShell });
  await linksSteps({ context, base, step, expect, shots, errors });
  await fileInfoSteps({ context, base, step, expect, shots });
  await looksSteps({ context, base, step, expect, shots });
  await keyboardSteps({ context, base, step, expect, errors });
  await bigListSteps({ context, base, step, expect, shots });
  await playerSteps({ context, base, step, expect, shots, errors });

  await step("the page logs no errors", async () => {
    expect(errors.length === 0, errors.join("\n"));
  });
} finally {
  await browser.close();
  server.close();
}

const failed = results.filter((r) => !r.ok).length;
console.log(`${results.length - failed} passed, ${failed} failed; screenshots in ${shots}`);
process.exit(failed ? 1 : 0);

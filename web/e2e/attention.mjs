// What a user must be told rather than left to guess: a download that waits to try again, a
// schedule that cannot wake the computer, a folder that cannot be opened, and a completion window
// whose download was deleted. Each step checks the words on the page, not only the calls.
import { join } from "node:path";

// A download's detail as the core answers it, with `patch` over a stopped 3.bin.
function detailScript(patch) {
  return `({
    id: 3, url: "https://h/3.bin", finalUrl: null, fileName: "3.bin", saveDir: "/d", savePath: "/d/3.bin",
    size: null, downloaded: 0, status: "stopped", error: null, speed: 0, eta: null, resumable: null,
    connections: 0, maxConnections: 8, category: "general", queueId: null, description: "", referer: null,
    kind: "http", mime: null, addedAt: 0, lastTryAt: null, completedAt: null, speedLimit: null, stage: null,
    nextTryAt: null, segments: [], log: [], completion: null, ...${JSON.stringify(patch)} })`;
}

// A per-download window inside a fake shell that answers `answers` (a map of command to value,
// or to a function of the arguments) and records every call in window.__posted.
async function shellWindow({ context, base, installShell, label, route, language = "en", answers, init = "" }) {
  const w = await context.newPage();
  await w.setViewportSize({ width: 460, height: 320 });
  await installShell(
    w,
    label,
    `(() => {
    ${init};
    const answers = ${answers};
    window.__shellAnswer = (name, args) => {
      if (name === "get_settings") return { language: ${JSON.stringify(language)}, theme: "light", ui: {} };
      if (name === "service_lock") return { locked: false };
      if (name === "plugin:window|inner_size") return { width: 460, height: window.innerHeight };
      if (name.startsWith("plugin:window|is_")) return false;
      if (name in answers) return typeof answers[name] === "function" ? answers[name](args) : answers[name];
      if (name.startsWith("plugin:") || name === "close_window") return null;
      throw "Command " + name + " not found";
    };
  })()`,
  );
  await w.goto(base + route);
  return w;
}

const closed = (w) => w.evaluate(() => window.__posted.some((m) => m.name === "close_window"));

export async function attentionSteps({ context, base, step, expect, shots, installShell }) {
  const refused = "Connection refused (127.0.0.1 port 9)";
  // As the core sends it: the English sentence, and its code with the arguments the page words.
  const words = { errorCode: "connectionRefused", errorArgs: { host: "127.0.0.1", port: "9" } };
  const waiting = [
    {
      language: "en",
      line: /^Connection refused \(127\.0\.0\.1, port 9\) · next try in (9|10) s$/,
      headline: "Waiting to try again",
      failed: "Failed",
      said: "Connection refused (127.0.0.1, port 9)",
      none: "0 of 8 connections",
      details: "Details",
      retrying: /^Retrying in \d+ s: Connection refused \(127\.0\.0\.1, port 9\)$/,
      waiting: "Waiting",
    },
    {
      language: "de",
      line: /^Verbindung abgelehnt \(127\.0\.0\.1, Port 9\) · nächster Versuch in (9|10) s$/,
      headline: "Wartet auf neuen Versuch",
      failed: "Fehlgeschlagen",
      said: "Verbindung abgelehnt (127.0.0.1, Port 9)",
      none: "0 von 8 Verbindungen",
      details: "Details",
      retrying: /^Neuer Versuch in \d+ s: Verbindung abgelehnt \(127\.0\.0\.1, Port 9\)$/,
      waiting: "Wartend",
    },
    {
      language: "fr",
      line: /^Connexion refusée \(127\.0\.0\.1, port 9\) · prochain essai dans (9|10) s$/,
      headline: "En attente d’un nouvel essai",
      failed: "Échec",
      said: "Connexion refusée (127.0.0.1, port 9)",
      none: "0 connexion sur 8",
      details: "Détails",
      retrying: /^Nouvel essai dans \d+ s : Connexion refusée \(127\.0\.0\.1, port 9\)$/,
      waiting: "En attente",
    },
  ];
  for (const c of waiting) {
    await step(
      `progress window (${c.language}): a refused connection shows its reason and the next try; a failed bar stands still`,
      async () => {
        const w = await shellWindow({
          context,
          base,
          installShell,
          language: c.language,
          label: "progress-3",
          route: "#/progress/3",
          answers: `{ get_download: () => window.__detail }`,
          init: `window.__detail = ${detailScript({ status: "connecting", error: refused, ...words })};
                 window.__detail.nextTryAt = Date.now() + 10000;
                 window.__detail.segments = [
                   { index: 0, start: 0, end: 499999, downloaded: 250000, active: true, speed: 0, state: "Retrying in 10 s: " + ${JSON.stringify(refused)},
                     stateCode: "retrying", waitUntil: window.__detail.nextTryAt, message: ${JSON.stringify(refused)},
                     messageCode: "connectionRefused", messageArgs: { host: "127.0.0.1", port: "9" } },
                   { index: 1, start: 500000, end: 999999, downloaded: 0, active: false, speed: 0, state: "Waiting", stateCode: "waiting", waitUntil: null },
                 ];`,
        });
        const status = w.locator(".pw-status-text");
        await w.waitForFunction(
          (re) => new RegExp(re).test(document.querySelector(".pw-status-text")?.textContent ?? ""),
          c.line.source,
        );
        expect((await w.locator(".pw-figure").first().textContent()) === c.headline, "a short headline while it waits");
        // Nobody is connected, the dot is the row's amber, and the connections under Details
        // count down to the same instant as the line above, with the same figure.
        const facts = await w.locator(".pw-status").getAttribute("aria-label");
        expect(facts.includes(c.none), `no connection is connected: ${facts}`);
        expect((await w.locator(".state-dot.waiting").count()) === 1, "the dot is amber while it waits");
        await w.getByRole("button", { name: c.details }).click();
        const retrying = w.locator(".seg-row.warn").first();
        await retrying.waitFor();
        const figures = async () =>
          w.evaluate(() => [
            /(\d+) s/.exec(document.querySelector(".pw-status-text").textContent)?.[1],
            /(\d+) s/.exec(document.querySelector(".seg-row.warn span:last-child").textContent)?.[1],
          ]);
        for (let i = 0; i < 2; i += 1) {
          const [line, table] = await figures();
          expect(line !== undefined && line === table, `the line says ${line} s and the table ${table} s`);
          await w.waitForTimeout(1100);
        }
        const said = await retrying.locator("span").last().textContent();
        expect(c.retrying.test(said), `the connection's state reads ${said}`);
        expect((await w.locator(".seg-row", { hasText: c.waiting }).count()) === 1, "the other connection waits");
        await w.screenshot({ path: join(shots, `progress-retry-${c.language}.png`) });

        // Out of tries: the sentence once, a one-word headline, a bar that no longer moves.
        const long = c.said;
        // The core tells the window its download changed; the window asks for the detail again.
        await w.evaluate(`window.__detail = ${detailScript({ status: "failed", error: refused, ...words })};
        window.__zorv.dispatch("downloads-changed", { items: [window.__detail], removed: [] })`);
        await w.locator(".pw-figure", { hasText: c.failed }).waitFor();
        const text = await w.evaluate(() => document.body.innerText);
        expect(text.split(long).length - 1 === 1, `the reason is said once: ${text}`);
        expect((await w.locator(".progress.indeterminate").count()) === 0, "the failed bar stands still");
        expect((await status.textContent()).includes(long), "the status line gives the reason");
        await w.screenshot({ path: join(shots, `progress-failed-${c.language}.png`) });
        await w.close();
      },
    );
  }

  // The status line and the button say the same thing about resuming, in each language: a server
  // that cannot resume gets the download started again from its first byte.
  for (const c of [
    { language: "en", cannot: "Can't resume", button: "Start again", resume: "Resume" },
    { language: "fr", cannot: "Reprise impossible", button: "Recommencer", resume: "Reprendre" },
  ]) {
    await step(`progress window (${c.language}): a download that cannot resume offers to start again`, async () => {
      const w = await shellWindow({
        context,
        base,
        installShell,
        language: c.language,
        label: "progress-3",
        route: "#/progress/3",
        answers: `{ get_download: () => window.__detail, start_downloads: null }`,
        init: `window.__detail = ${detailScript({ status: "failed", error: refused, resumable: false, size: 1000, downloaded: 400, ...words })};`,
      });
      await w.locator(".pw-status", { hasText: c.cannot }).waitFor();
      expect((await w.getByRole("button", { name: c.resume, exact: true }).count()) === 0, "no Resume beside it");
      await w.getByRole("button", { name: c.button, exact: true }).click();
      await w.waitForFunction(() => window.__posted.some((m) => m.name === "start_downloads"));
      // A download the server can resume keeps its Resume.
      await w.evaluate(`window.__detail = ${detailScript({ status: "stopped", resumable: true, size: 1000, downloaded: 400 })};
        window.__zorv.dispatch("downloads-changed", { items: [window.__detail], removed: [] })`);
      await w.getByRole("button", { name: c.resume, exact: true }).waitFor();
      await w.close();
    });
  }

  await step("main window: a row that waits to try again says why and counts down", async () => {
    const w = await context.newPage();
    await w.addInitScript(() => {
      window.__ZORV_MOCK__ = { tickMs: 100000 };
    });
    await w.goto(base);
    await w.locator(".row").first().waitFor();
    await w.evaluate((error) => {
      const row = {
        id: 41,
        url: "http://127.0.0.1:9/file.bin",
        finalUrl: null,
        fileName: "file.bin",
        saveDir: "/d",
        savePath: "/d/file.bin",
        size: null,
        downloaded: 0,
        status: "connecting",
        error,
        speed: 0,
        eta: null,
        resumable: null,
        connections: 0,
        maxConnections: 8,
        category: "general",
        queueId: null,
        description: "",
        referer: null,
        kind: "http",
        mime: null,
        addedAt: Date.now(),
        lastTryAt: Date.now(),
        completedAt: null,
        speedLimit: null,
        stage: null,
        nextTryAt: Date.now() + 3_000,
        errorCode: "connectionRefused",
        errorArgs: { host: "127.0.0.1", port: "9" },
      };
      window.__zorvRow41 = row;
      window.__zorvMockEmit("downloads-changed", { items: [row], removed: [] });
    }, refused);
    const row = w.locator(".row", { hasText: "file.bin" });
    const cell = row.locator(".col-status");
    // The reason in few words and the countdown fit the column at its default width; the row's
    // tooltip has the whole sentence.
    await cell.getByText(/^Refused · in [23] s$/).waitFor();
    expect((await cell.getByText("Connecting…").count()) === 0, "no longer looks as if it connects");
    const widths = await cell.evaluate((el) => {
      const reason = el.querySelector(".retry-reason");
      return [reason.scrollWidth, reason.clientWidth, el.scrollWidth, el.clientWidth];
    });
    expect(
      widths[0] <= widths[1] && widths[2] <= widths[3] + 1,
      `the reason and the countdown fit the cell: ${widths}`,
    );
    // The tooltip is the page's own, with the sentence.
    expect((await row.getAttribute("title")) === null, "no window-system tooltip");
    await row.hover();
    const tip = w.getByRole("tooltip");
    await tip.getByText("Connection refused (127.0.0.1, port 9)", { exact: true }).waitFor();
    // The countdown moves on without a new row from the core.
    await cell.getByText(/in 1 s|trying again now/).waitFor({ timeout: 4000 });
    await w.screenshot({ path: join(shots, "main-retry-row.png") });
    // The row completes under the resting pointer: its tooltip goes with the sentence.
    await w.evaluate(() =>
      window.__zorvMockEmit("downloads-changed", {
        items: [
          {
            ...window.__zorvRow41,
            status: "completed",
            error: null,
            errorCode: null,
            errorArgs: null,
            nextTryAt: null,
          },
        ],
        removed: [],
      }),
    );
    await row.getByText("Complete").waitFor();
    await tip.waitFor({ state: "detached" });
    await w.close();
  });

  await step("scheduler: a refused wake timer is explained where the wake-up is chosen", async () => {
    const w = await context.newPage();
    await w.addInitScript(() => {
      window.__zorvMockWakeRefusal = "timerfd_create failed: Operation not permitted (os error 1)";
    });
    await w.goto(base);
    await w.locator(".row").first().waitFor();
    await w.locator('.tool[data-action="scheduler"]').click();
    const dialog = w.getByRole("dialog", { name: "Scheduler" });
    const note = dialog.getByRole("status").filter({ hasText: "cannot be woken" });
    await dialog.getByRole("checkbox", { name: "Start the queue at" }).check();
    expect((await note.count()) === 0, "nothing said while no wake-up is asked for");
    // The note comes up under the choice that asks for it; nothing above it moves.
    const place = () =>
      dialog.evaluate((d) => {
        const box = (e) => e.getBoundingClientRect();
        const start = [...d.querySelectorAll("label")].find((l) => l.textContent.trim() === "Start the queue at");
        return JSON.stringify([box(d).top, box(start).top, box(d.querySelector(".dialog-title")).top]);
      });
    const before = await place();
    await dialog.getByRole("checkbox", { name: "Wake the computer to start" }).check();
    await note.getByText("Operation not permitted (os error 1)", { exact: false }).waitFor();
    await w.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const after = await place();
    expect(before === after, `the dialog and its start moved: ${before} → ${after}`);
    expect(
      (await note.textContent()).includes("still starts on time while the computer is awake"),
      "says the schedule still holds",
    );
    expect((await note.count()) === 1, "said once");
    await w.screenshot({ path: join(shots, "scheduler-wake-refused.png") });
    await w.evaluate(() => window.__zorvMockEmit("wake-timer-refused", { reason: "the system said no" }));
    await note.getByText("the system said no", { exact: false }).waitFor();
    await dialog.getByRole("button", { name: "Close" }).click();
    await w.close();
  });

  await step(
    "completion window: Open Folder says why it failed and stays; the window goes with its download",
    async () => {
      const sentence = "no file manager is registered to open folders; install one, or open the folder yourself";
      const w = await shellWindow({
        context,
        base,
        installShell,
        label: "complete-3",
        route: "#/complete/3",
        answers: `{ get_download: ${detailScript({ status: "completed", size: 1000, downloaded: 1000 })},
                  open_folder: () => { throw ${JSON.stringify(sentence)}; } }`,
      });
      await w.getByRole("button", { name: "Open Folder" }).click();
      await w.getByRole("alert").getByText(`Could not open the folder: ${sentence}`).waitFor();
      expect(!(await closed(w)), "the window stays to show the reason");
      await w.screenshot({ path: join(shots, "complete-no-file-manager.png") });
      await w.evaluate(() => window.__zorv.dispatch("downloads-changed", { items: [], removed: [3] }));
      await w.waitForFunction(() =>
        window.__posted.some((m) => m.name === "close_window" && JSON.parse(m.args).label === "complete-3"),
      );
      await w.close();

      // Deleted before the window came up: it closes at once instead of showing nothing.
      const gone = await shellWindow({
        context,
        base,
        installShell,
        label: "complete-4",
        route: "#/complete/4",
        answers: `{ get_download: () => { throw "no such download"; } }`,
      });
      await gone.waitForFunction(() => window.__posted.some((m) => m.name === "close_window"));
      await gone.close();
    },
  );
}

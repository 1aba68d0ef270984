// Debian's Chromium driven as a user has it, through the DevTools protocol on a pipe: the
// extension installed unpacked into the profile (as "Load unpacked" does, so that it is there at
// the next start without any flag), downloads saved by the browser itself (no client steers
// them), and the extension's service worker watched from the browser's target list only, never
// attached to: an attached debugger keeps a worker running, and these runs need it to stop.
//
//   const browser = await launchChromium({ profile, args: [...] });
//   const id = await browser.send("Extensions.loadUnpacked", { path });
//   const page = await browser.page(url);
//   await page.evaluate("document.getElementById('zip').click()");
//   await browser.close();
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Waits until `test()` holds, polling, or fails after `limitMs` with `what`. */
export async function until(test, limitMs, what) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

/** A profile in developer mode whose downloads go to `downloads` without a question. */
export function prepareProfile(profile, downloads) {
  mkdirSync(join(profile, "Default"), { recursive: true });
  mkdirSync(downloads, { recursive: true });
  const prefs = join(profile, "Default", "Preferences");
  if (!existsSync(prefs)) {
    writeFileSync(
      prefs,
      JSON.stringify({
        download: { default_directory: downloads, prompt_for_download: false, directory_upgrade: true },
        savefile: { default_directory: downloads },
        browser: { has_seen_welcome_page: true },
        // As the set-up steps have it: unpacked extensions stay on only in developer mode.
        extensions: { ui: { developer_mode: true } },
      }),
    );
  }
}

export async function launchChromium({ profile, args = [], program = "/usr/bin/chromium" }) {
  const child = spawn(
    program,
    [
      `--user-data-dir=${profile}`,
      "--remote-debugging-pipe",
      "--enable-unsafe-extension-debugging",
      "--no-first-run",
      "--no-default-browser-check",
      "--password-store=basic",
      "--disable-background-networking",
      "--disable-component-update",
      // Chromium refuses its sandbox to root (a container's user); a user's own run keeps it.
      ...(process.getuid?.() === 0 ? ["--no-sandbox"] : []),
      ...args,
      "about:blank",
    ],
    { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] },
  );
  let errors = "";
  child.stderr.on("data", (d) => {
    errors = (errors + String(d)).slice(-20_000);
  });
  const exited = new Promise((r) => child.on("exit", r));
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  let next = 1;
  const waiting = new Map();
  const listeners = new Set();
  let pending = Buffer.alloc(0);
  fromBrowser.on("data", (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (let end = pending.indexOf(0); end >= 0; end = pending.indexOf(0)) {
      const message = JSON.parse(pending.subarray(0, end).toString("utf8"));
      pending = pending.subarray(end + 1);
      if (message.id !== undefined && waiting.has(message.id)) {
        const { resolve, reject } = waiting.get(message.id);
        waiting.delete(message.id);
        if (message.error) reject(new Error(`${message.error.message} ${message.error.data ?? ""}`));
        else resolve(message.result);
      } else if (message.method) {
        for (const l of listeners) l(message);
      }
    }
  });
  fromBrowser.on("error", () => {});
  toBrowser.on("error", () => {});
  const send = (method, params = {}, sessionId) =>
    new Promise((resolve, reject) => {
      const id = next++;
      waiting.set(id, { resolve, reject });
      const message = { id, method, params };
      if (sessionId) message.sessionId = sessionId;
      toBrowser.write(JSON.stringify(message) + "\0");
    });

  // The extension's worker, as the browser lists it.
  const targets = new Map();
  listeners.add((m) => {
    if (m.method === "Target.targetCreated" || m.method === "Target.targetInfoChanged") {
      targets.set(m.params.targetInfo.targetId, m.params.targetInfo);
    } else if (m.method === "Target.targetDestroyed") {
      targets.delete(m.params.targetId);
    }
  });
  try {
    await Promise.race([
      send("Target.setDiscoverTargets", { discover: true }),
      exited.then(() => {
        throw new Error(errors.trim().split("\n").slice(-1)[0] || "Chromium ended at once");
      }),
    ]);
  } catch (e) {
    child.kill("SIGKILL");
    throw e;
  }

  return {
    child,
    send,
    errors: () => errors,
    /** Whether the extension `id` has a running service worker. */
    workerRunning(id) {
      return [...targets.values()].some((t) => t.type === "service_worker" && t.url.startsWith(`chrome-extension://${id}/`));
    },
    /** A new tab at `url`, loaded, with `evaluate` in its page. */
    async page(url) {
      const { targetId } = await send("Target.createTarget", { url: "about:blank" });
      const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
      await send("Page.enable", {}, sessionId);
      // A tab that is not the one shown gets no pointer events.
      await send("Page.bringToFront", {}, sessionId);
      const loaded = new Promise((resolve) => {
        const l = (m) => {
          if (m.sessionId === sessionId && m.method === "Page.loadEventFired") {
            listeners.delete(l);
            resolve();
          }
        };
        listeners.add(l);
      });
      await send("Page.navigate", { url }, sessionId);
      await loaded;
      const shown = async () =>
        (
          await send(
            "Runtime.evaluate",
            // Two frames after it is visible: the first frame is on screen, so the pointer hits.
            { expression: "document.visibilityState === 'visible' && new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))", awaitPromise: true, returnByValue: true },
            sessionId,
          )
        ).result.value === true;
      await until(shown, 15_000, "the page to be shown");
      return {
        async evaluate(expression) {
          const { result, exceptionDetails } = await send("Runtime.evaluate", { expression, returnByValue: true }, sessionId);
          if (exceptionDetails) throw new Error(exceptionDetails.text);
          return result.value;
        },
        /** A real click of the mouse at the element's centre (a trusted event, as a user's). */
        async click(selector) {
          const box = await this.evaluate(
            `(() => { const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()`,
          );
          await send("Input.dispatchMouseEvent", { type: "mouseMoved", x: box[0], y: box[1] }, sessionId);
          for (const type of ["mousePressed", "mouseReleased"]) {
            await send("Input.dispatchMouseEvent", { type, x: box[0], y: box[1], button: "left", clickCount: 1 }, sessionId);
          }
        },
      };
    },
    async close() {
      try {
        await Promise.race([send("Browser.close"), sleep(5_000)]);
      } catch {
        // the pipe closed first
      }
      const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

/** The zorv-host processes that Chromium started for the extension `id`. */
export function hostProcesses(id) {
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cmdline = readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0");
      if (cmdline[0]?.endsWith("zorv-host") && cmdline.some((a) => a.includes(`chrome-extension://${id}/`))) found.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

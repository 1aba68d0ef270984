// Debian's Chromium driven as a user has it, through the DevTools protocol on a pipe: the
// extension installed unpacked into the profile (as "Load unpacked" does, so that it is there at
// the next start without any flag), downloads saved by the browser itself (no client steers
// them), and the extension's service worker watched from the browser's target list only, never
// attached to: an attached debugger keeps a worker running, and these runs need it to stop.
// Every wait on the browser ends when the browser does: a call, a page's load or a wait on a
// worker then fails at once with the browser's last words, instead of waiting on messages that
// can no longer come.
//
//   const browser = await launchChromium({ profile, args: [...] });
//   const id = await browser.send("Extensions.loadUnpacked", { path });
//   const page = await browser.page(url);
//   await page.evaluate("document.getElementById('zip').click()");
//   await browser.close();
import { spawn } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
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

/**
 * Starts Chromium on `profile`. With `log` (ZORV_BROWSER_DEBUG), each slow or failed call and each
 * target made, ended or crashed is logged, and the browser's own output (zorv-host's too, which
 * shows each try of the extension to reach Zorv) is kept in `<profile>.stderr`.
 */
export async function launchChromium({ profile, args = [], program = "/usr/bin/chromium", log = null }) {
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
    if (log) appendFileSync(`${profile}.stderr`, `${new Date().toISOString()} ${String(d)}`);
  });
  // Once the browser has ended (or closed its end of the pipe) no answer can come: what waits
  // fails with this, which names how it ended and its last lines of output.
  let ended = null;
  const endedWith = (how) => {
    if (ended) return;
    const last = errors.trim().split("\n").slice(-3).join(" | ");
    ended = new Error(`Chromium ended (${how})${last ? `: ${last}` : ""}`);
    for (const { reject } of waiting.values()) reject(ended);
    waiting.clear();
    for (const l of endListeners) l(ended);
  };
  const endListeners = new Set();
  const exited = new Promise((r) =>
    child.on("exit", (code, signal) => {
      endedWith(signal ? `signal ${signal}` : `exit code ${code}`);
      r();
    }),
  );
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
  fromBrowser.on("close", () => endedWith("its pipe closed"));
  toBrowser.on("error", () => {});
  // A call the browser leaves unanswered fails after a minute, a guard rather than a measure:
  // every call here is answered within seconds.
  const send = (method, params = {}, sessionId) => {
    const sentAt = performance.now();
    const call = new Promise((resolve, reject) => {
      if (ended) return reject(ended);
      const id = next++;
      const timer = setTimeout(() => {
        waiting.delete(id);
        reject(new Error(`Chromium did not answer ${method} within 60 s`));
      }, 60_000);
      const settled = (settle) => (value) => {
        clearTimeout(timer);
        settle(value);
      };
      waiting.set(id, { resolve: settled(resolve), reject: settled(reject) });
      const message = { id, method, params };
      if (sessionId) message.sessionId = sessionId;
      toBrowser.write(JSON.stringify(message) + "\0");
    });
    if (!log) return call;
    // The slow calls and the failed ones; the quick ones would drown them (the worker's wait asks
    // for the target list twenty times a second).
    const took = () => `${(performance.now() - sentAt).toFixed(0)} ms`;
    return call.then(
      (result) => {
        if (performance.now() - sentAt >= 1_000) log(`cdp: ${method} answered in ${took()}`);
        return result;
      },
      (e) => {
        log(`cdp: ${method} failed after ${took()}: ${e.message}`);
        throw e;
      },
    );
  };
  /** Settles as `promise` does, or fails when the browser ends first or after `limitMs`. */
  const whileRunning = (promise, limitMs, what) =>
    new Promise((resolve, reject) => {
      if (ended) return reject(ended);
      const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), limitMs);
      endListeners.add(reject);
      promise.then(resolve, reject).finally(() => {
        clearTimeout(timer);
        endListeners.delete(reject);
      });
    });

  if (log) {
    listeners.add((m) => {
      if (m.method === "Target.targetCreated" || m.method === "Target.targetDestroyed" || m.method === "Target.targetCrashed") {
        const info = m.params.targetInfo;
        log(`target: ${m.method.slice("Target.".length)} ${info ? `${info.type} ${info.url}` : m.params.targetId}`);
      }
    });
  }
  try {
    await send("Target.setDiscoverTargets", { discover: true });
  } catch (e) {
    child.kill("SIGKILL");
    throw e;
  }

  return {
    child,
    send,
    errors: () => errors,
    /**
     * Whether the extension `id` has a running service worker, as the browser lists its targets
     * now: asked each time rather than kept from its events, so that a browser that has ended
     * fails the question instead of leaving its last worker listed for ever.
     */
    async workerRunning(id) {
      const { targetInfos } = await send("Target.getTargets");
      return targetInfos.some((t) => t.type === "service_worker" && t.url.startsWith(`chrome-extension://${id}/`));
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
      // A guard against a tab that never loads, not a measure: a load takes seconds at most.
      await whileRunning(loaded, 60_000, `${url} to load`);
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
      // The pipe may close before the answer comes, and the answer may come after the 5 s.
      await Promise.race([send("Browser.close").catch(() => {}), sleep(5_000)]);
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

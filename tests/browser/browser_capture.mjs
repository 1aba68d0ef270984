// The browser road end to end, in the real browsers: the built extension in Chromium (loaded
// unpacked) and in Firefox (installed as a temporary add-on through WebDriver BiDi), the real
// zorv-host the running Zorv registered for them, and a loopback server with four links:
//
//   /files/tool-<browser>.zip   a file by its extension
//   /get?id=<browser>           a file named only by Content-Disposition
//   /secure/data-<browser>.zip  a file the server gives only with the page's session cookie (403 without)
//   /report-<browser>.html      a page offered as a download
//
// The first three must complete in Zorv byte-exact while the browser's own copy is cancelled; the
// fourth stays with the browser. A browser that cannot start on this machine is skipped with the
// reason. Prints one line per browser with the median time from the click to Zorv's first request
// being answered.
//
// A third run has Chromium as a user has it after setting the extension up (see chromiumWakeRun):
// the extension's worker asleep or just started when the click comes, Zorv not running at first,
// and the browser's own finished download in its history at the next start.
//
//   node browser_capture.mjs <playwright-core folder> <home> <zorv downloads folder> <extension folder> <zorv> <zorv log>
//
// ZORV_BROWSER_ONLY=<name> runs one of the runs (chromium, firefox, wake).
import { createHash, randomBytes } from "node:crypto";
import { spawn } from "node:child_process";
import { cpSync, existsSync, mkdirSync, openSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { join } from "node:path";

import { hostProcesses, launchChromium, prepareProfile, until } from "./chromium_pipe.mjs";

const [playwrightDir, home, zorvDownloads, extensionDir, zorvProgram, zorvLog] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const { chromium } = require(playwrightDir);
// Node 20 has no WebSocket of its own; Playwright carries one.
const WebSocketClass = globalThis.WebSocket ?? require(join(playwrightDir, "lib", "utilsBundle.js")).ws;
// ZORV_BROWSER_DEBUG=1 logs each step, request and slow or failed browser call, with the seconds
// since the start.
const startedAt = performance.now();
const debug = process.env.ZORV_BROWSER_DEBUG
  ? (...a) => console.log(`debug ${((performance.now() - startedAt) / 1000).toFixed(1)}:`, ...a)
  : null;
const note = (...a) => debug?.(...a);

const sha = (bytes) => createHash("sha256").update(bytes).digest("hex");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const failures = [];
const fail = (what) => {
  failures.push(what);
  console.log(`FAIL: ${what}`);
};

// ---- The loopback server: each run gets fresh file bytes, so a file left from another run
// cannot pass for this one.
function makeFiles(tag) {
  return {
    zip: { path: `/files/tool-${tag}.zip`, name: `tool-${tag}.zip`, bytes: randomBytes(1 << 20) },
    cd: { path: `/get?id=${tag}`, name: `Report Q3 final ${tag}.zip`, bytes: randomBytes(768 << 10) },
    cookie: { path: `/secure/data-${tag}.zip`, name: `data-${tag}.zip`, bytes: randomBytes(512 << 10) },
    html: { path: `/report-${tag}.html`, name: `report-${tag}.html`, bytes: Buffer.from(`<html><body>${tag}</body></html>`) },
  };
}

function startServer() {
  const state = { files: null, requests: [], trickled: new Set(), trickle: true };
  const server = createServer((req, res) => {
    const files = state.files;
    const at = performance.now();
    const url = req.url ?? "/";
    state.requests.push({ url, at, cookie: req.headers.cookie ?? "" });
    note("server:", req.method, url, req.headers.range ?? "");
    const send = (code, type, body, headers = {}) => {
      res.writeHead(code, { "content-type": type, "content-length": body.length, "accept-ranges": "bytes", ...headers });
      res.end(req.method === "HEAD" ? undefined : body);
    };
    if (url === "/page.html") {
      const links = Object.entries(files)
        .map(([id, f]) => `<p><a id="${id}" href="${f.path}"${id === "html" ? " download" : ""}>${id}</a></p>`)
        .join("\n");
      return send(200, "text/html; charset=utf-8", Buffer.from(`<!doctype html><title>links</title>${links}`), {
        "set-cookie": "session=s3cret; Path=/",
      });
    }
    const file = Object.values(files).find((f) => f.path === url);
    if (!file) return send(404, "text/plain", Buffer.from("no such file"));
    if (file === files.cookie && !/(^|;\s*)session=s3cret(;|$)/.test(req.headers.cookie ?? "")) {
      return send(403, "text/html", Buffer.from("<html>log in first</html>"));
    }
    const type = file === files.html ? "text/html" : "application/zip";
    const headers = file === files.cd ? { "content-disposition": `attachment; filename="${file.name}"` } : {};
    // Ranges, as Zorv's download asks for them.
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? "");
    if (range) {
      const from = Number(range[1]);
      const to = range[2] ? Math.min(Number(range[2]), file.bytes.length - 1) : file.bytes.length - 1;
      const part = file.bytes.subarray(from, to + 1);
      return send(206, type, part, { ...headers, "content-range": `bytes ${from}-${to}/${file.bytes.length}` });
    }
    // The browser's own request (the first after the click) trickles, so that its copy is still
    // running when the extension pauses it, as with a file from a distant server. Without
    // `trickle` it comes at once, as from a server nearby, and the browser has it all before the
    // extension has decided.
    if (state.trickle && file !== files.html && !state.trickled.has(file.path)) {
      state.trickled.add(file.path);
      res.writeHead(200, { "content-type": type, "content-length": file.bytes.length, ...headers });
      let sent = 0;
      const timer = setInterval(() => {
        if (res.destroyed || sent >= file.bytes.length) return clearInterval(timer);
        res.write(file.bytes.subarray(sent, sent + 8192));
        sent += 8192;
        if (sent >= file.bytes.length) res.end();
      }, 100);
      res.on("close", () => clearInterval(timer));
      return;
    }
    return send(200, type, file.bytes, headers);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, state, port: server.address().port })));
}

// ---- What Zorv made of a file: the first file of that name below its downloads folder.
function findFile(folder, name) {
  if (!existsSync(folder)) return null;
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    } else if (entry.name === name) return path;
  }
  return null;
}

async function zorvHas(file, limitMs) {
  const until = Date.now() + limitMs;
  while (Date.now() < until) {
    const path = findFile(zorvDownloads, file.name);
    if (path && statSync(path).size === file.bytes.length && sha(readFileSync(path)) === sha(file.bytes)) return true;
    await sleep(100);
  }
  return false;
}

// The time from the click to the first answer Zorv's requests got (its check, then its download).
function firstZorvRequest(state, file, clickedAt) {
  const seen = state.requests.filter((r) => r.url === file.path && r.at >= clickedAt);
  // The browser's own request comes first; the next one is Zorv's.
  return seen.length >= 2 ? seen[1].at - clickedAt : null;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor((sorted.length - 1) / 2)] : NaN;
};

// ---- Chromium
async function chromiumRun(site) {
  // Chromium looks for host manifests in its user-data folder, where Zorv registered the host.
  const profile = join(process.env.XDG_CONFIG_HOME ?? join(home, ".config"), "chromium");
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: false,
      acceptDownloads: true,
      args: [`--disable-extensions-except=${extensionDir}/chromium`, `--load-extension=${extensionDir}/chromium`, "--no-first-run"],
    });
  } catch (e) {
    return { skipped: `Chromium cannot start here: ${String(e.message ?? e).split("\n")[0]}` };
  }
  try {
    // The extension's worker connects to Zorv through the host as it starts.
    const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent("serviceworker", { timeout: 15_000 }));
    worker.on("console", (m) => note("worker:", m.text()));
    const id = new URL(worker.url()).host;
    if (id !== "cnmnjdpehlgjgdklkoiblcnckokbkffa") fail(`chromium: the unpacked extension has the id ${id}`);
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(`http://127.0.0.1:${site.port}/page.html`);
    // Give the extension's hello time to be answered.
    await sleep(1500);
    const times = [];
    for (const [key, file] of Object.entries(site.state.files)) {
      const clickedAt = performance.now();
      const [download] = await Promise.all([page.waitForEvent("download", { timeout: 15_000 }), page.click(`#${key}`)]);
      const failure = await download.failure();
      if (key === "html") {
        if (failure !== null) fail(`chromium: the page's download did not stay with the browser (${failure})`);
        continue;
      }
      if (failure !== "canceled") fail(`chromium: the browser's copy of ${file.name} was not cancelled (${failure})`);
      if (!(await zorvHas(file, 20_000))) fail(`chromium: ${file.name} did not complete in Zorv`);
      const t = firstZorvRequest(site.state, file, clickedAt);
      if (t !== null) times.push(t);
    }
    return { times };
  } finally {
    await context.close();
  }
}

// ---- Firefox, through WebDriver BiDi on its own remote port
async function bidi(url) {
  const socket = new WebSocketClass(url);
  await new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = () => reject(new Error("the BiDi socket did not open"));
  });
  let next = 1;
  const waiting = new Map();
  const events = [];
  socket.onmessage = (m) => {
    const message = JSON.parse(String(m.data));
    if (message.id !== undefined && waiting.has(message.id)) {
      const { resolve, reject } = waiting.get(message.id);
      waiting.delete(message.id);
      if (message.type === "error") reject(new Error(`${message.error}: ${message.message}`));
      else resolve(message.result);
    } else if (message.type === "event") events.push(message);
  };
  // As with Chromium's pipe: once the socket has closed (Firefox ended) nothing waits on it, and a
  // call left unanswered fails after a minute rather than hanging the run.
  let closed = null;
  socket.onclose = () => {
    closed = new Error("Firefox's BiDi socket closed (Firefox ended?)");
    for (const { reject } of waiting.values()) reject(closed);
    waiting.clear();
  };
  const send = (method, params = {}) =>
    new Promise((resolve, reject) => {
      if (closed) return reject(closed);
      const id = next++;
      const timer = setTimeout(() => {
        waiting.delete(id);
        reject(new Error(`Firefox did not answer ${method} within 60 s`));
      }, 60_000);
      const settled = (settle) => (value) => {
        clearTimeout(timer);
        settle(value);
      };
      waiting.set(id, { resolve: settled(resolve), reject: settled(reject) });
      socket.send(JSON.stringify({ id, method, params }));
    });
  return { send, events, close: () => socket.close() };
}

async function firefoxRun(site) {
  if (!existsSync("/usr/bin/firefox-esr") && !existsSync("/usr/bin/firefox")) return { skipped: "Firefox is not installed" };
  const program = existsSync("/usr/bin/firefox-esr") ? "/usr/bin/firefox-esr" : "/usr/bin/firefox";
  const profile = join(home, "firefox-profile");
  const browserDownloads = join(home, "firefox-downloads");
  mkdirSync(profile, { recursive: true });
  mkdirSync(browserDownloads, { recursive: true });
  writeFileSync(
    join(profile, "user.js"),
    [
      `user_pref("browser.download.dir", ${JSON.stringify(browserDownloads)});`,
      `user_pref("browser.download.folderList", 2);`,
      `user_pref("browser.download.useDownloadDir", true);`,
      `user_pref("browser.download.always_ask_before_handling_new_types", false);`,
      `user_pref("browser.download.panel.shown", true);`,
      `user_pref("extensions.webextensions.restrictedDomains", "");`,
      `user_pref("browser.shell.checkDefaultBrowser", false);`,
      `user_pref("datareporting.policy.dataSubmissionEnabled", false);`,
    ].join("\n"),
  );
  const child = spawn(program, ["--remote-debugging-port=0", "--profile", profile, "--no-remote", "about:blank"], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  let errors = "";
  const address = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), 30_000);
    child.stderr.on("data", (d) => {
      errors += String(d);
      const found = /WebDriver BiDi listening on (ws:\/\/[^\s]+)/.exec(errors);
      if (found) {
        clearTimeout(timer);
        resolve(found[1]);
      }
    });
    child.on("exit", () => resolve(null));
  });
  if (!address) {
    child.kill("SIGKILL");
    return { skipped: `Firefox cannot start here: ${errors.trim().split("\n").slice(-1)[0] ?? "no remote port"}` };
  }
  const session = await bidi(`${address}/session`);
  try {
    await session.send("session.new", { capabilities: { alwaysMatch: { acceptInsecureCerts: true } } });
    await session.send("webExtension.install", { extensionData: { type: "archivePath", path: `${extensionDir}/zorv-firefox.xpi` } });
    const tree = await session.send("browsingContext.getTree", {});
    const context = tree.contexts[0].context;
    await session.send("browsingContext.navigate", { context, url: `http://127.0.0.1:${site.port}/page.html`, wait: "complete" });
    await sleep(2500);
    const times = [];
    for (const [key, file] of Object.entries(site.state.files)) {
      const clickedAt = performance.now();
      await session.send("script.evaluate", {
        expression: `document.getElementById(${JSON.stringify(key)}).click()`,
        target: { context },
        awaitPromise: false,
      });
      if (key === "html") {
        const until = Date.now() + 15_000;
        while (Date.now() < until && !existsSync(join(browserDownloads, file.name))) await sleep(100);
        if (!existsSync(join(browserDownloads, file.name))) fail("firefox: the page's download did not stay with the browser");
        continue;
      }
      if (!(await zorvHas(file, 20_000))) fail(`firefox: ${file.name} did not complete in Zorv`);
      // The browser's copy was cancelled: no finished file of that name in its folder.
      await sleep(500);
      const kept = readdirSync(browserDownloads).filter((n) => n === file.name);
      if (kept.length) fail(`firefox: the browser kept its copy of ${file.name}`);
      const t = firstZorvRequest(site.state, file, clickedAt);
      if (t !== null) times.push(t);
    }
    return { times };
  } finally {
    session.close();
    await stopProcess(child, "firefox: Firefox");
  }
}

/**
 * Ends `child` with SIGTERM and waits for it; one that is still there a minute later (a quit takes
 * seconds) fails the run by `name` and is killed, so that a stuck quit cannot hang the run.
 */
async function stopProcess(child, name) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  const timer = setTimeout(() => {
    fail(`${name} did not end within 60 s of SIGTERM`);
    child.kill("SIGKILL");
  }, 60_000);
  await exited;
  clearTimeout(timer);
}

// ---- Zorv, started and stopped by the runs
let zorv = null;
async function startZorv() {
  const data = join(process.env.XDG_DATA_HOME ?? join(home, ".local", "share"), "zorv");
  const log = openSync(zorvLog, "a");
  const child = spawn(zorvProgram, ["--background"], { stdio: ["ignore", log, log] });
  zorv = { child };
  await until(
    () => {
      if (child.exitCode !== null) throw new Error("Zorv ended early");
      return existsSync(join(data, "ipc.json")) && existsSync(join(data, "extension", "chromium", "manifest.json"));
    },
    30_000,
    "Zorv's browser channel",
  );
}
async function stopZorv() {
  if (!zorv) return;
  const { child } = zorv;
  zorv = null;
  await stopProcess(child, "Zorv");
}

const ExtensionId = "cnmnjdpehlgjgdklkoiblcnckokbkffa";

// ---- Chromium as a user has it: driven over a pipe, never attached to the extension's worker
// (an attached debugger keeps it running), its downloads saved by the browser itself and named
// through the naming event as they are for a user. Three clicks:
//   1. Zorv is not running: the download stays with the browser and completes there.
//   2. The worker has gone idle and stopped; Zorv has started meanwhile. The download event wakes
//      the worker, which must hold the download until it has reached Zorv: Zorv takes it.
//   3. Chromium starts again, and the click comes within a second: Zorv takes it. The browser's
//      history now holds the finished download of click 1, which it announces again: that must not
//      become a download of Zorv's.
async function chromiumWakeRun(site) {
  const profile = join(home, "chromium-user");
  const browserDownloads = join(home, "chromium-downloads");
  prepareProfile(profile, browserDownloads);
  // The host manifest Zorv registered for Chromium, where Chromium looks for it in this profile.
  mkdirSync(join(profile, "NativeMessagingHosts"), { recursive: true });
  const manifest = "NativeMessagingHosts/com.zorv.host.json";
  cpSync(join(process.env.XDG_CONFIG_HOME ?? join(home, ".config"), "chromium", manifest), join(profile, manifest));
  const unpacked = join(extensionDir, "chromium");
  const args = [`--load-extension=${unpacked}`, `--disable-extensions-except=${unpacked}`];
  const files = site.state.files;
  const browserHas = (file) => {
    const path = join(browserDownloads, file.name);
    return existsSync(path) && statSync(path).size === file.bytes.length && sha(readFileSync(path)) === sha(file.bytes);
  };
  const clickOn = (page, key) => page.click(`#${key}`);

  let browser;
  try {
    browser = await launchChromium({ profile, args, log: debug });
  } catch (e) {
    return { skipped: `Chromium cannot start here: ${String(e.message ?? e).split("\n")[0]}` };
  }
  const times = [];
  try {
    // 1. Zorv not running.
    let page = await browser.page(`http://127.0.0.1:${site.port}/page.html`);
    await clickOn(page, "zip");
    try {
      await until(() => browserHas(files.zip), 20_000, "the browser's own copy");
    } catch {
      fail(`wake: with Zorv not running, the browser did not save ${files.zip.name} itself`);
    }

    // 2. The worker finds no host and stops once idle; then Zorv starts.
    // Its tries to reach Zorv come ever further apart, and Chromium stops it 30 s after the end
    // of the last one it lives to make: about a minute after it started, whatever the load. The
    // limit is only a guard.
    note("wake: waiting for the worker to stop");
    await until(async () => !(await browser.workerRunning(ExtensionId)), 150_000, "the extension's worker to stop");
    note("wake: the worker has stopped");
    await startZorv();
    let clickedAt = performance.now();
    await clickOn(page, "cd");
    if (!(await zorvHas(files.cd, 20_000))) fail(`wake: the download that woke the worker (${files.cd.name}) did not complete in Zorv`);
    if (browserHas(files.cd)) fail(`wake: the browser kept its copy of ${files.cd.name}`);
    let t = firstZorvRequest(site.state, files.cd, clickedAt);
    if (t !== null) times.push(t);
    await browser.close();

    // 3. A cold start, and a click at once.
    note("wake: a cold start");
    const launchedAt = performance.now();
    browser = await launchChromium({ profile, args, log: debug });
    const upAt = performance.now();
    page = await browser.page(`http://127.0.0.1:${site.port}/page.html`);
    clickedAt = performance.now();
    await clickOn(page, "cookie");
    const sinceStart = clickedAt - launchedAt;
    if (!(await zorvHas(files.cookie, 20_000))) fail(`wake: the click ${sinceStart.toFixed(0)} ms after the start (${files.cookie.name}) did not complete in Zorv`);
    if (browserHas(files.cookie)) fail(`wake: the browser kept its copy of ${files.cookie.name}`);
    t = firstZorvRequest(site.state, files.cookie, clickedAt);
    if (t !== null) times.push(t);
    // The downloads page has the browser load its history, which it announces to the extension.
    // Once the page lists the finished file, the announcement has been made; it is decided within
    // a second (the naming wait), so two more are ample for Zorv to have been asked.
    note("wake: the downloads page");
    const history = await browser.page("chrome://downloads");
    const listed = `(() => {
      const texts = (node) => [node.textContent ?? "", ...[...(node.querySelectorAll?.("*") ?? [])].flatMap((e) => (e.shadowRoot ? texts(e.shadowRoot) : []))];
      return texts(document).some((t) => t.includes(${JSON.stringify(files.zip.name)}));
    })()`;
    try {
      await until(() => history.evaluate(listed), 15_000, "the history to list the browser's own file");
    } catch {
      fail(`wake: the downloads page did not list ${files.zip.name}`);
    }
    await new Promise((r) => setTimeout(r, 2_000));
    const asked = site.state.requests.filter((r) => r.url === files.zip.path && r.at >= launchedAt).length;
    if (asked > 0 || findFile(zorvDownloads, files.zip.name)) {
      fail(`wake: the browser's finished ${files.zip.name} became a download of Zorv's (${asked} requests for it)`);
    }
    console.log(
      `wake: the cold start's click came ${sinceStart.toFixed(0)} ms after Chromium was started, ${(clickedAt - upAt).toFixed(0)} ms after it answered`,
    );
    return { times };
  } finally {
    await browser.close();
  }
}

const site = await startServer();
let ran = 0;
const only = process.env.ZORV_BROWSER_ONLY;
for (const [name, run] of [
  ["chromium", chromiumRun],
  ["firefox", firefoxRun],
  ["wake", chromiumWakeRun],
]) {
  if (only && only !== name) continue;
  note(`run ${name}`);
  // The wake run starts Zorv itself; the others need it running.
  if (name === "wake") await stopZorv();
  else if (!zorv) await startZorv();
  site.state.files = makeFiles(name);
  site.state.trickled = new Set();
  site.state.trickle = name !== "wake";
  const before = failures.length;
  const started = performance.now();
  let outcome;
  try {
    outcome = await run(site);
  } catch (e) {
    fail(`${name}: ${e.stack ?? e}`);
    continue;
  }
  if (outcome.skipped) {
    console.log(`SKIP ${name}: ${outcome.skipped}`);
    continue;
  }
  ran += 1;
  const seconds = ((performance.now() - started) / 1000).toFixed(1);
  const ok = failures.length === before ? "ok" : "FAILED";
  console.log(`${name}: ${ok} in ${seconds} s; click to Zorv's first request: median ${median(outcome.times).toFixed(0)} ms of ${outcome.times.map((t) => t.toFixed(0)).join(", ")} ms`);
}
site.server.close();
await stopZorv();
if (failures.length) process.exit(1);
process.exit(ran === 0 ? 77 : 0);

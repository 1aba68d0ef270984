// The real program window, used as a user would: this program runs the application as `zorv`
// does (same set-up, same embedded page, the data folder of the environment) and drives its
// windows' pages from a second thread, reading the pages' answers back as JSON. The pages'
// commands go to the real back end, so what the dialogs save is read back through the same
// commands and, in the "after-restart" phase, from a fresh start.
//
//   dialogs_window_test drive <archive address> <screenshot folder>   # opens and uses each dialog
//   dialogs_window_test after-restart <screenshot folder>             # what was saved is still there
//   dialogs_window_test download <address> <save folder> <screenshot folder>
//       # adds the address from the main window, stops and resumes it, opens its folder
//   dialogs_window_test quit <address> <screenshot folder>
//       # a progress window leaves no trace in the main window; with no tray on the desktop,
//       # closing the main window and Ctrl+Q in another window quit after a confirmation
//   dialogs_window_test tray <address> <screenshot folder>
//       # with a tray on the desktop, Ctrl+Q hides the main window and says so once; the tray's
//       # "Exit Zorv" with a download running asks first, and its Quit ends the program
//   dialogs_window_test cascade <address pattern> <save folder> <screenshot folder>
//       # three addresses open three file windows that cascade; a completion window that opens
//       # while they ask stays behind them
//   dialogs_window_test looks <screenshot folder>
//       # the list's columns fit the default window; the scheduler in the dark theme
//   dialogs_window_test later <address> <save folder> <screenshot folder>
//       # Download Later in the file window: the row says the size the window knew
//   dialogs_window_test site <page address> <yt-dlp> <save folder> <screenshot folder>
//       # a page's plain video: the file window and the row show the size of its file
//   dialogs_window_test batch <address pattern> <save folder> <screenshot folder>
//       # a batch pattern of 20 addresses goes through the link list's window and finishes
//   dialogs_window_test player <MP4 address> <MKV address> <stall MP4 address> <save folder> <screenshot folder>
//       # the MP4 plays while it downloads, in step with real time, seeks into its missing part
//       # and plays on; an MP4 served slower than it plays goes on once it completes during a
//       # stall; the MKV plays with its subtitle
//   dialogs_window_test list <address pattern> <save folder> <address> <screenshot folder>
//       # 200 addresses through the link list's window finish without a window each; then the
//       # delete question, asked while a completion window covers it, comes in front with the focus
//
// It ends with 0 when every step passed; a failed step prints "FAIL: <step>: <reason>".
#include "app/lib.hpp"
#include "app/shell/windows.hpp"
#include "platform/desktop/main_loop.hpp"
#include "platform/desktop/web_window.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_notification_server.hpp"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace {

namespace desktop = zorv_platform::desktop;
namespace shell = zorv_lib::shell;
using namespace std::chrono_literals;

constexpr auto StepLimit = 30s;

// Helpers the steps share, defined in the page once it has loaded. `until` polls a predicate
// with a deadline; the input helpers go through the elements' native setters and events so that
// the page's own handlers see what a user's typing and clicks would cause.
constexpr char const* Helpers = R"JS(
window.__drive = {
  async until(what, test, ms = 15000) {
    const end = Date.now() + ms;
    for (;;) {
      const value = test();
      if (value) return value;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await new Promise((r) => setTimeout(r, 50));
    }
  },
  dialog(name) {
    return [...document.querySelectorAll('[role="dialog"]')].find((d) => name === undefined || d.getAttribute("aria-label") === name);
  },
  byText(root, selector, text) {
    return [...root.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
  },
  byLabel(root, selector, label) {
    return [...root.querySelectorAll(selector)].find((e) => e.getAttribute("aria-label") === label);
  },
  type(input, value) {
    const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value").set.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  },
  key(target, key, extra = {}) {
    target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...extra }));
  },
  mouse(target, type, button = 0) {
    const box = target.getBoundingClientRect();
    target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, button, buttons: button === 2 ? 2 : 1,
      clientX: box.left + 4, clientY: box.top + 4 }));
  },
};
return true;
)JS";

// The feedback prompt comes up on its own 3 s after the page shows unless it was answered
// before. On a busy machine that can be after a step has begun, over the dialog the step waits
// for, so it is answered before the first step: opened from the Help menu unless it is up
// already (it never comes up twice), then "Not now", which keeps it away for a week.
constexpr char const* AnswerFeedbackPrompt = R"JS(
const d = window.__drive;
if (!d.dialog("Feedback")) {
  d.mouse(d.byText(document, "button", "Help"), "mousedown");
  const item = await d.until("the feedback item in the Help menu", () =>
    [...document.querySelectorAll(".menu-item")].find((m) => m.textContent.includes("Report a Bug")));
  item.click();
  await d.until("the menu to close", () => !document.querySelector(".menu"));
}
const prompt = await d.until("the feedback prompt", () => d.dialog("Feedback"));
d.byText(prompt, "button", "Not now").click();
await d.until("the feedback prompt to close", () => !d.dialog("Feedback"));
return true;
)JS";

// The first start: the archive row is in the list; each dialog opens and does its work.
constexpr char const* WaitForList = R"JS(
const d = window.__drive;
await d.until("the archive in the list", () => [...document.querySelectorAll(".row")].find((r) => r.textContent.includes("bundle.zip")));
return true;
)JS";

constexpr char const* OptionsStep = R"JS(
const d = window.__drive;
const before = await window.__zorv.invoke("get_settings", {});
if (before.confirmDelete !== true) throw new Error("the option does not start on: " + JSON.stringify(before.confirmDelete));
d.key(document.body, ",", { ctrlKey: true });
const dialog = await d.until("the options dialog", () => d.dialog("General"));
const toggle = await d.until("the switch", () => d.byLabel(dialog, '[role="switch"]', "Ask before deleting downloads"));
toggle.click();
await d.until("the switch to flip", () => toggle.getAttribute("aria-checked") === "false");
return true;
)JS";

constexpr char const* OptionsSave = R"JS(
const d = window.__drive;
const dialog = d.dialog("General");
d.byText(dialog, "button", "OK").click();
await d.until("the options dialog to close", () => !d.dialog());
const after = await window.__zorv.invoke("get_settings", {});
if (after.confirmDelete !== false) throw new Error("get_settings still gives " + JSON.stringify(after.confirmDelete));
return true;
)JS";

// Every pane draws against the real commands. The yt-dlp row and the extension cards (one per
// installed browser, or the line that there is none) ask the back
// end, which may refuse while those parts are not built: the row then shows the refusal in place
// of "Checking…" and the Browser Integration pane its error block with "Retry". No other pane
// shows an error block or raises an error notice.
constexpr char const* OptionsPanes = R"JS(
const d = window.__drive;
d.key(document.body, ",", { ctrlKey: true });
const dialog = await d.until("the options dialog", () => d.dialog());
const notices = () => document.querySelectorAll(".toast.error").length;
for (const item of [...dialog.querySelectorAll(".options-nav-item")]) {
  const before = notices();
  item.click();
  const id = item.dataset.pane;
  const pane = () => dialog.querySelector(`.options-pane[data-pane="${id}"]`);
  await d.until("the pane " + id, () => pane() && pane().querySelector(".prefs-section, .options-error"));
  if (id === "downloads") {
    const row = () => [...pane().querySelectorAll(".prefs-row")].find((r) => r.textContent.includes("Videos from YouTube"));
    await d.until("the yt-dlp status", () => row() && !row().textContent.includes("Checking…"))
      .catch(() => { throw new Error("the yt-dlp row shows " + (row() ? row().textContent : "nothing")); });
  } else if (id === "browser") {
    await d.until("the extension cards or the reason there are none", () =>
      pane().querySelector(".ext-card, .ext-none") || (pane().querySelector(".options-error") && d.byText(pane(), "button", "Retry")));
  } else {
    const alert = pane().querySelector('[role="alert"]');
    if (alert) throw new Error("the pane " + id + " shows " + alert.textContent);
    if (notices() !== before) throw new Error("the pane " + id + " raised " + [...document.querySelectorAll(".toast.error")].pop().textContent);
  }
}
return true;
)JS";

// The pane names and the General switches follow the language: German once it is applied,
// English again after. The window draws itself anew in the new language, dialog included.
constexpr char const* OptionsLanguage = R"JS(
const d = window.__drive;
const dialog = () => d.dialog();
const choose = (code) => {
  const select = d.byLabel(dialog(), "select", code === "de" ? "Language" : "Sprache");
  const index = [...select.options].findIndex((o) => o.textContent === (code === "de" ? "Deutsch" : "English"));
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, String(index));
  select.dispatchEvent(new Event("change", { bubbles: true }));
};
const apply = () => [...dialog().querySelectorAll("button")].find((b) => ["Apply", "Übernehmen"].includes(b.textContent.trim())).click();
const nav = () => dialog()?.querySelector('.options-nav-item[data-pane="themes"]')?.textContent ?? "";
dialog().querySelector('.options-nav-item[data-pane="general"]').click();
await d.until("the language choice", () => d.byLabel(dialog(), "select", "Language"));
choose("de");
apply();
await d.until("German pane names", () => nav().includes("Darstellung")).catch(() => { throw new Error("the pane is named " + nav()); });
await d.until("the General pane", () => d.byLabel(dialog(), "select", "Sprache"));
if (!d.byLabel(dialog(), '[role="switch"]', "Vor dem Löschen von Downloads nachfragen")) throw new Error("the General switches stay English");
choose("en");
apply();
await d.until("English pane names", () => nav().includes("Appearance"));
d.byText(dialog(), "button", "OK").click();
await d.until("the options dialog to close", () => !d.dialog());
const settings = await window.__zorv.invoke("get_settings", {});
if (settings.language !== "en") throw new Error("the language is " + JSON.stringify(settings.language));
return true;
)JS";

constexpr char const* SchedulerStep = R"JS(
const d = window.__drive;
document.querySelector('.tool[data-action="scheduler"]').click();
const dialog = await d.until("the scheduler", () => d.dialog("Scheduler"));
await d.until("the main queue", () => dialog.querySelector('.sched-queue[data-queue="main"]'));
d.byText(dialog, "button", "New queue").click();
const fresh = await d.until("the new queue", () => d.byText(dialog, ".sched-queue", "Queue 1") ||
  [...dialog.querySelectorAll(".sched-queue")].find((q) => q.textContent.includes("Queue 1")));
await d.until("the new queue selected", () => fresh.getAttribute("aria-selected") === "true");
const created = await window.__zorv.invoke("list_queues", {});
if (!created.some((q) => q.name === "Queue 1")) throw new Error("list_queues: " + JSON.stringify(created.map((q) => q.name)));
const name = dialog.querySelector('input:not([type]), input[type="text"]');
d.type(name, "Nightly");
await d.until("the typed name", () => name.value === "Nightly");
return true;
)JS";

constexpr char const* SchedulerClose = R"JS(
const d = window.__drive;
const dialog = d.dialog("Scheduler");
[...dialog.querySelectorAll("button")].filter((b) => b.textContent.trim() === "Close").pop().click();
await d.until("the scheduler to close", () => !d.dialog());
const queues = await window.__zorv.invoke("list_queues", {});
if (!queues.some((q) => q.name === "Nightly")) throw new Error("list_queues: " + JSON.stringify(queues.map((q) => q.name)));
return true;
)JS";

// The files tab lists the main queue's downloads as the real list gives them.
constexpr char const* SchedulerFiles = R"JS(
const d = window.__drive;
document.querySelector('.tool[data-action="scheduler"]').click();
const dialog = await d.until("the scheduler", () => d.dialog("Scheduler"));
const main = await d.until("the main queue", () => dialog.querySelector('.sched-queue[data-queue="main"]'));
d.mouse(main, "mousedown");
await d.until("the main queue selected", () => main.getAttribute("aria-selected") === "true");
[...dialog.querySelectorAll('[role="tab"]')].find((b) => b.textContent.startsWith("Files in the queue")).click();
const rows = () => [...dialog.querySelectorAll(".sched-tr[data-id]")].map((r) => r.textContent);
await d.until("the queue's files", () => rows().length > 0).catch(() => { throw new Error("no files: " + dialog.querySelector(".sched-files")?.textContent); });
if (rows().length !== 1 || !rows()[0].includes("bundle.zip")) throw new Error("the files tab shows " + JSON.stringify(rows()));
return true;
)JS";

constexpr char const* SchedulerFilesClose = R"JS(
const d = window.__drive;
[...d.dialog("Scheduler").querySelectorAll("button")].filter((b) => b.textContent.trim() === "Close").pop().click();
await d.until("the scheduler to close", () => !d.dialog());
return true;
)JS";

constexpr char const* ZipStep = R"JS(
const d = window.__drive;
const row = [...document.querySelectorAll(".row")].find((r) => r.textContent.includes("bundle.zip"));
d.mouse(row, "mousedown", 2);
row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 }));
const item = await d.until("the context menu item", () => d.byText(document, ".popup .menu-item", "Preview ZIP contents…") ||
  [...document.querySelectorAll(".popup .menu-item")].find((m) => m.textContent.includes("Preview ZIP contents")));
item.click();
const dialog = await d.until("the preview", () => d.dialog("Contents of bundle.zip"));
const failed = () => dialog.querySelector('[role="alert"]');
await d.until("the listing", () => failed() || dialog.querySelector('[role="treeitem"]'));
if (failed()) throw new Error("the preview failed: " + failed().textContent);
const labels = () => JSON.stringify([...dialog.querySelectorAll(".zip-label")].map((e) => e.textContent));
if (labels() !== JSON.stringify(["docs", "readme.txt"])) throw new Error("the tree shows " + labels());
d.byText(dialog, "button", "Expand all").click();
const open = JSON.stringify(["docs", "notes 2.txt", "notes 10.txt", "readme.txt"]);
await d.until("the open folder", () => labels() === open).catch(() => { throw new Error("the open tree shows " + labels()); });
return true;
)JS";

constexpr char const* ZipClose = R"JS(
const d = window.__drive;
d.key(d.dialog().querySelector(".zip-body") || d.dialog(), "Escape");
await d.until("the preview to close", () => !d.dialog());
return true;
)JS";

// The second start: what the first one saved was stored.
constexpr char const* AfterRestart = R"JS(
const d = window.__drive;
await d.until("the list", () => document.querySelector(".row"));
const settings = await window.__zorv.invoke("get_settings", {});
if (settings.confirmDelete !== false) throw new Error("the stored option is " + JSON.stringify(settings.confirmDelete));
const queues = await window.__zorv.invoke("list_queues", {});
if (!queues.some((q) => q.name === "Nightly")) throw new Error("the stored queues: " + JSON.stringify(queues.map((q) => q.name)));
document.querySelector('.tool[data-action="scheduler"]').click();
const dialog = await d.until("the scheduler", () => d.dialog("Scheduler"));
await d.until("the stored queue in the scheduler", () => [...dialog.querySelectorAll(".sched-queue")].some((q) => q.textContent.includes("Nightly")));
return true;
)JS";

// The download phase: an address is added from the main window and confirmed in the window the
// back end opens for it, its row moves, is stopped and resumed, and the folder opens from the
// window that tells it is complete.
// One connection per download, so the throttled server makes the transfer last long enough to
// be stopped part way.
constexpr char const* AddAddress = R"JS(
const d = window.__drive;
await window.__zorv.invoke("patch_settings", { patch: { maxConnections: 1 } });
document.querySelector('.tool[data-action="add"]').click();
const dialog = await d.until("the add dialog", () => d.dialog("Add URL"));
const field = dialog.querySelector("input");
d.type(field, window.__address);
await d.until("the typed address", () => field.value === window.__address);
const ok = await d.until("OK enabled", () => { const b = d.byText(dialog, "button", "OK"); return b && !b.disabled && b; });
ok.click();
await d.until("the add dialog to close", () => !d.dialog("Add URL"));
return true;
)JS";

// In the file-information window: the probed name is shown and the folder typed.
constexpr char const* FillFileInfo = R"JS(
const d = window.__drive;
const folder = await d.until("the folder field", () => d.byLabel(document, "input", "Folder"));
await d.until("Start Download enabled", () => { const b = d.byText(document, "button", "Start Download"); return b && !b.disabled && b; });
await d.until("the probed name", () => d.byLabel(document, "input", "File name").value === window.__name)
  .catch(() => { throw new Error("the name field shows " + JSON.stringify(d.byLabel(document, "input", "File name").value)); });
d.type(folder, window.__folder);
await d.until("the typed folder", () => folder.value === window.__folder);
return true;
)JS";

// The window closes itself once the back end took the download, so the click is made after this
// answer has gone.
constexpr char const* StartFromFileInfo = R"JS(
const d = window.__drive;
const start = d.byText(document, "button", "Start Download");
if (d.byLabel(document, "input", "Folder").value !== window.__folder) throw new Error("the folder field changed");
setTimeout(() => start.click(), 0);
return true;
)JS";

constexpr char const* RowMoves = R"JS(
const d = window.__drive;
const row = () => [...document.querySelectorAll(".row")].find((r) => r.textContent.includes(window.__name));
await d.until("the row", row);
const percent = () => { const m = /(\d+(?:\.\d+)?)\s*%/.exec(row()?.textContent ?? ""); return m ? Number(m[1]) : null; };
const first = await d.until("a percentage in the row", () => row().classList.contains("status-downloading") && percent() !== null && percent() < 100 && { p: percent() })
  .catch(() => { throw new Error("the row shows " + row().textContent); });
await d.until("the percentage to grow", () => percent() !== null && percent() > first.p)
  .catch(() => { throw new Error("the row stays at " + row().textContent); });
return true;
)JS";

constexpr char const* StopRow = R"JS(
const d = window.__drive;
const row = () => [...document.querySelectorAll(".row")].find((r) => r.textContent.includes(window.__name));
d.mouse(row(), "mousedown");
await d.until("the row selected", () => row().classList.contains("selected"));
const stop = await d.until("Stop enabled", () => { const b = document.querySelector('.tool[data-action="stop"]'); return b && !b.disabled && b; });
stop.click();
await d.until("the row stopped", () => row().classList.contains("status-stopped") && row().textContent.includes("Stopped"))
  .catch(() => { throw new Error("the row shows " + row().textContent); });
const [info] = (await window.__zorv.invoke("list_downloads", {})).filter((r) => r.fileName === window.__name);
if (!info || info.status !== "stopped" || !(info.downloaded > 0) || info.downloaded >= info.size) throw new Error("list_downloads: " + JSON.stringify(info));
return true;
)JS";

constexpr char const* ResumeRow = R"JS(
const d = window.__drive;
const row = () => [...document.querySelectorAll(".row")].find((r) => r.textContent.includes(window.__name));
const resume = await d.until("Resume enabled", () => { const b = document.querySelector('.tool[data-action="resume"]'); return b && !b.disabled && b; });
resume.click();
await d.until("the row to move again", () => !row().classList.contains("status-stopped"))
  .catch(() => { throw new Error("the row shows " + row().textContent); });
return true;
)JS";

constexpr char const* RowCompletes = R"JS(
const d = window.__drive;
const row = () => [...document.querySelectorAll(".row")].find((r) => r.textContent.includes(window.__name));
await d.until("the row to complete", () => row().classList.contains("status-completed") && row().textContent.includes("Complete"), 25000)
  .catch(() => { throw new Error("the row shows " + row().textContent); });
return true;
)JS";

constexpr char const* CompleteShown = R"JS(
const d = window.__drive;
await d.until("Open Folder", () => { const b = d.byText(document, "button", "Open Folder"); return b && !b.disabled && b; });
if (!document.body.textContent.includes(window.__folder)) throw new Error("the window shows " + document.body.textContent);
return true;
)JS";

// The window closes itself after the click, so the click is made after this answer has gone.
constexpr char const* OpenFolder = R"JS(
const d = window.__drive;
const open = d.byText(document, "button", "Open Folder");
setTimeout(() => open.click(), 0);
return true;
)JS";

// The same from the row's menu in the main window: no error notice follows.
constexpr char const* OpenFolderFromMenu = R"JS(
const d = window.__drive;
const row = [...document.querySelectorAll(".row")].find((r) => r.textContent.includes(window.__name));
d.mouse(row, "mousedown", 2);
row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 }));
const item = await d.until("the menu item", () => d.byText(document, ".popup .menu-item", "Open Folder") ||
  [...document.querySelectorAll(".popup .menu-item")].find((m) => m.textContent.includes("Open Folder")));
const before = document.querySelectorAll(".toast.error").length;
item.click();
await d.until("the menu to close", () => !document.querySelector(".popup"));
await new Promise((r) => setTimeout(r, 0));
const opened = await window.__zorv.invoke("open_folder", { id: Number(row.dataset.id) }).then(() => "", (e) => String(e?.message ?? e));
if (opened) throw new Error("open_folder: " + opened);
if (document.querySelectorAll(".toast.error").length !== before) throw new Error([...document.querySelectorAll(".toast.error")].pop().textContent);
return true;
)JS";

// The row of the command line's address, stopped so that nothing in the list moves. The focus
// leaves every text field, whose blinking caret would differ between two screenshots, and the
// one-time usage-report card and feedback prompt are answered beforehand, so that neither can
// come up between them.
constexpr char const* StoppedRow = R"JS(
const d = window.__drive;
const settings = await window.__zorv.invoke("get_settings", {});
await window.__zorv.invoke("patch_settings", { patch: { ui: { ...(settings.ui ?? {}), statsPrompt: "ok", feedbackPrompt: "never" } } });
await d.until("no usage card", () => !document.querySelector(".stats-card"));
const row = await d.until("the row", () => [...document.querySelectorAll(".row")].find((r) => r.textContent.includes(window.__name)));
window.__id = Number(row.dataset.id);
await window.__zorv.invoke("pause_downloads", { ids: [window.__id] });
const stopped = () => document.querySelector(`.row[data-id="${window.__id}"]`);
await d.until("the row to stop", () => stopped().classList.contains("status-stopped"))
  .catch(() => { throw new Error("the row shows " + stopped().className + ": " + stopped().textContent); });
document.activeElement?.blur();
return true;
)JS";

constexpr char const* OpenProgress = R"JS(
await window.__zorv.invoke("open_window", { kind: "progress", id: window.__id });
return true;
)JS";

// The window closes as its own close button closes it: hidden at once, destroyed a moment later.
// The close is asked after this answer has gone.
constexpr char const* CloseProgress = R"JS(
setTimeout(() => window.__zorv.invoke("plugin:window|close", {}), 0);
return true;
)JS";

// Runs once the progress window is gone; the screenshot after it is the one compared.
constexpr char const* AfterProgress = R"JS(
return true;
)JS";

constexpr char const* StartRow = R"JS(
const d = window.__drive;
await window.__zorv.invoke("start_downloads", { ids: [window.__id] });
const row = () => document.querySelector(`.row[data-id="${window.__id}"]`);
await d.until("the row to run", () => row().classList.contains("status-downloading"));
return true;
)JS";

// The page's own close button asks the window to close; with a download running the main page
// asks first, and Cancel keeps everything as it was. The question's sign is a line icon in its
// title, as the other dialogs have, and its sentence starts with its first word.
constexpr char const* CloseAsksFirst = R"JS(
const d = window.__drive;
await window.__zorv.invoke("plugin:window|close", {});
const question = await d.until("the quit question", () => d.dialog("Quit Zorv"));
const message = question.querySelector(".confirm-message").textContent;
if (!message.startsWith("1 download is running")) throw new Error("the question says " + message);
if (!question.querySelector(".dialog-title svg")) throw new Error("the question's title has no icon");
return true;
)JS";

constexpr char const* CancelKeepsRunning = R"JS(
const d = window.__drive;
d.byText(d.dialog("Quit Zorv"), "button", "Cancel").click();
await d.until("the question to close", () => !d.dialog("Quit Zorv"));
const row = document.querySelector(`.row[data-id="${window.__id}"]`);
if (!row.classList.contains("status-downloading")) throw new Error("the row shows " + row.textContent);
return true;
)JS";

// Ctrl+Q where no menu is: in the progress window. The key is pressed after this answer is sent.
constexpr char const* CtrlQ = R"JS(
setTimeout(() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "q", ctrlKey: true, bubbles: true, cancelable: true })), 0);
return true;
)JS";

// The question comes up in the main window; its OK quits the program for real.
constexpr char const* QuitConfirmed = R"JS(
const d = window.__drive;
const question = await d.until("the quit question", () => d.dialog("Quit Zorv"));
const quit = d.byText(question, "button", "Quit");
setTimeout(() => quit.click(), 0);
return true;
)JS";

// The tray phase: Ctrl+Q in the main window only hides it, as the desktop shows a tray; the key
// is pressed after this answer is sent.
constexpr char const* CtrlQInMain = R"JS(
setTimeout(() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "q", ctrlKey: true, bubbles: true, cancelable: true })), 0);
return true;
)JS";

// The tray's "Exit Zorv" was chosen with the download running: the main window asks first.
constexpr char const* ExitAsksFirst = R"JS(
const d = window.__drive;
const question = await d.until("the quit question", () => d.dialog("Quit Zorv"));
if (!question.textContent.includes("1 download is running")) throw new Error("the question says " + question.textContent);
return true;
)JS";

// The cascade phase: one of the file windows takes the folder and starts its download, whose
// completion window then opens while the other file windows still ask.
constexpr char const* StartOneOfThem = R"JS(
const d = window.__drive;
const folder = await d.until("the folder field", () => d.byLabel(document, "input", "Folder"));
const start = await d.until("Start Download enabled", () => { const b = d.byText(document, "button", "Start Download"); return b && !b.disabled && b; });
d.type(folder, window.__folder);
await d.until("the typed folder", () => folder.value === window.__folder);
setTimeout(() => start.click(), 0);
return true;
)JS";

// The looks phase: at the default window size every column of the list is in sight, with no
// scroll bar across it.
constexpr char const* ColumnsFit = R"JS(
const d = window.__drive;
const settings = await window.__zorv.invoke("get_settings", {});
await window.__zorv.invoke("patch_settings", { patch: { ui: { ...(settings.ui ?? {}), statsPrompt: "ok", feedbackPrompt: "never" } } });
await d.until("no usage card", () => !document.querySelector(".stats-card"));
const body = await d.until("the list", () => document.querySelector(".list-body"));
const wide = [...document.querySelectorAll('.list-header [role="columnheader"]')].reduce((sum, h) => sum + h.offsetWidth, 0);
if (wide > body.clientWidth + 1) {
  throw new Error(`the columns are ${wide} px wide in a list of ${body.clientWidth} px (${window.innerWidth} px window)`);
}
return true;
)JS";

// In the theme window.__theme the scheduler's boxes are the theme's, and ticking its start leaves
// the dialog where it was, at its size, in the language window.__language (in the light theme and
// in French, WebKit once laid the dialog out taller until the first tick).
constexpr char const* SchedulerStill = R"JS(
const d = window.__drive;
const open = d.dialog();
if (open) { open.querySelector(".dialog-close").click(); await d.until("the open dialog to close", () => !d.dialog()); }
await window.__zorv.invoke("patch_settings", { patch: { theme: window.__theme, language: window.__language } });
await d.until("the theme and language", () => document.documentElement.dataset.theme === window.__theme && document.documentElement.lang === window.__language);
document.querySelector('.tool[data-action="scheduler"]').click();
const dialog = await d.until("the scheduler", () => d.dialog());
// The first box of the Start group is the start time's, whatever its words.
const start = await d.until("the start box", () => dialog.querySelector('.sched-group input[type="checkbox"]'));
if (start.checked) { start.click(); await d.until("the start box clear", () => !start.checked); }
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const white = [...dialog.querySelectorAll('input[type="checkbox"], input[type="radio"]')]
  .filter((i) => getComputedStyle(i).appearance !== "none" || (window.__theme === "dark" && getComputedStyle(i).backgroundColor === "rgb(255, 255, 255)"));
if (white.length) throw new Error(white.length + " boxes are drawn by the browser, not the theme");
const box = () => { const r = dialog.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].map(Math.round).join(","); };
// Each titled box ends where its last row does, and its padding (of two side by side, the taller
// one): a box laid out taller than its rows grows the dialog until something inside it changes.
const extra = (group) => {
  const rows = [...group.children].filter((c) => c.tagName !== "LEGEND" && getComputedStyle(c).position !== "absolute");
  const style = getComputedStyle(group);
  const last = rows[rows.length - 1].getBoundingClientRect().bottom;
  return Math.round(group.getBoundingClientRect().bottom - last - parseFloat(style.paddingBottom) - parseFloat(style.borderBottomWidth));
};
const loose = () => [...dialog.querySelectorAll(".sched-schedule > .sched-group, .sched-pair")]
  .map((part) => part.classList.contains("sched-pair") ? Math.min(...[...part.children].map(extra)) : extra(part))
  .filter((px) => Math.abs(px) > 1);
if (loose().length) throw new Error(`boxes taller than their rows by ${loose().join(", ")} px`);
const before = box();
start.click();
await d.until("the start box ticked", () => start.checked);
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const after = box();
if (before !== after) throw new Error(`the dialog moved or grew: ${before} -> ${after}`);
if (loose().length) throw new Error(`once ticked, boxes taller than their rows by ${loose().join(", ")} px`);
return true;
)JS";

// The later phase: the file window's Download Later files the address without starting it, and
// its row says the size the window knew.
constexpr char const* ProbedSize = R"JS(
const d = window.__drive;
await d.until("the probed size", () => document.body.textContent.includes(window.__size))
  .catch(() => { throw new Error("the window shows " + document.body.textContent); });
return true;
)JS";

constexpr char const* LaterFromFileInfo = R"JS(
const d = window.__drive;
await d.until("the probed size", () => document.body.textContent.includes(window.__size))
  .catch(() => { throw new Error("the window shows " + document.body.textContent); });
const later = await d.until("Download Later enabled", () => { const b = d.byText(document, "button", "Download Later"); return b && !b.disabled && b; });
setTimeout(() => later.click(), 0);
return true;
)JS";

constexpr char const* LaterRowSized = R"JS(
const d = window.__drive;
const row = await d.until("the row", () => [...document.querySelectorAll(".row")].find((r) => r.textContent.includes(window.__name)));
await d.until("its size", () => row.querySelector('[data-col="size"], .cell-size')?.textContent.includes(window.__size) || row.textContent.includes(window.__size))
  .catch(() => { throw new Error("the row shows " + row.textContent); });
if (row.classList.contains("status-downloading")) throw new Error("Download Later started it");
return true;
)JS";

// The site phase: the installed yt-dlp reads the page, and nothing updates it from the network.
constexpr char const* InstalledYtdlp = R"JS(
await window.__zorv.invoke("patch_settings", { patch: { ytdlpPath: window.__ytdlp, ytdlpAutoUpdate: false } });
return true;
)JS";

// The batch phase: a pattern of 20 addresses goes from the batch dialog to the link list's window,
// which adds them all into the given folder; every row finishes. No per-download windows: twenty
// progress and completion windows would only bury the main window.
constexpr char const* BatchPattern = R"JS(
const d = window.__drive;
await window.__zorv.invoke("patch_settings", { patch: { showProgressDialog: false, showCompleteDialog: false, maxConnections: 2 } });
d.mouse(d.byText(document, "button", "Tasks"), "mousedown");
const item = await d.until("the menu item", () => [...document.querySelectorAll(".menu-item")].find((m) => m.textContent.includes("Add batch download")));
item.click();
const dialog = await d.until("the batch dialog", () => d.dialog("Batch download"));
const field = dialog.querySelector("input");
d.type(field, window.__address);
await d.until("20 files", () => dialog.textContent.includes("20 files") && dialog.textContent.includes(window.__address.replace("*", "020")))
  .catch(() => { throw new Error("the dialog shows " + dialog.textContent); });
const ok = await d.until("OK enabled", () => { const b = d.byText(dialog, "button", "OK"); return b && !b.disabled && b; });
ok.click();
await d.until("the batch dialog to close", () => !d.dialog("Batch download"));
return true;
)JS";

// In the link list's window: all twenty are listed and ticked; the folder is typed.
constexpr char const* LinksListed = R"JS(
const d = window.__drive;
await d.until("the list", () => document.querySelector(".links-row"));
const count = () => document.querySelector(".links-count").textContent;
await d.until("20 of 20 selected", () => count() === "20 of 20 selected").catch(() => { throw new Error("the window says " + count()); });
const first = document.querySelector('.links-row[data-index="0"]').textContent;
if (!first.includes(window.__address.replace("*", "001"))) throw new Error("the first row is " + first);
// A batch pattern knows no sizes: the window asks the server for those of the rows in view.
const size = () => document.querySelector('.links-row[data-index="0"] .links-size').textContent;
await d.until("the first row's size", () => size().includes("KB")).catch(() => { throw new Error("the first row's size is " + JSON.stringify(size())); });
const folder = d.byLabel(document, "input", "Folder");
d.type(folder, window.__folder);
await d.until("the typed folder", () => folder.value === window.__folder);
return true;
)JS";

// The window closes itself once the core took the links, so the click is made after this answer.
constexpr char const* LinksDownload = R"JS(
const d = window.__drive;
const start = d.byText(document, "button", "Download");
if (start.disabled) throw new Error("Download is disabled");
setTimeout(() => start.click(), 0);
return true;
)JS";

// Each wait stays inside the driver's limit for one step.
constexpr char const* BatchAdded = R"JS(
const ours = async () => (await window.__zorv.invoke("list_downloads", {})).filter((r) => /^file0\d\d\.bin$/.test(r.fileName));
const end = Date.now() + 20000;
while ((await ours()).length < 20 && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
const listed = await ours();
if (listed.length !== 20) throw new Error(listed.length + " downloads were added");
const elsewhere = listed.filter((r) => r.saveDir !== window.__folder);
if (elsewhere.length) throw new Error("saved elsewhere: " + JSON.stringify(elsewhere.map((r) => r.saveDir)));
return true;
)JS";

constexpr char const* BatchCompletes = R"JS(
const d = window.__drive;
const ours = async () => (await window.__zorv.invoke("list_downloads", {})).filter((r) => /^file0\d\d\.bin$/.test(r.fileName));
const end = Date.now() + 25000;
let listed = await ours();
while (listed.some((r) => r.status !== "completed") && Date.now() < end) {
  await new Promise((r) => setTimeout(r, 200));
  listed = await ours();
}
const open = listed.filter((r) => r.status !== "completed");
if (open.length) throw new Error("not completed: " + JSON.stringify(open.map((r) => [r.fileName, r.status, r.error])));
const rows = () => [...document.querySelectorAll(".row")].filter((r) => /file0\d\d\.bin/.test(r.textContent));
await d.until("the rows to show it", () => rows().length > 0 && rows().every((r) => r.classList.contains("status-completed")))
  .catch(() => { throw new Error("rows: " + rows().map((r) => r.textContent).join(" | ")); });
return true;
)JS";

// The player: a download with its index last, added from the main window, is played from its
// progress window while it runs. The window's first address (the media scheme) cannot take a
// file that is still growing, so the page moves on to the loopback address, which plays.
constexpr char const* PlayFromProgress = R"JS(
const d = window.__drive;
const play = await d.until("the play button", () => document.querySelector('button[title="Play it while it downloads"]'));
setTimeout(() => play.click(), 0);
return true;
)JS";

// The player window's video element and its state, for a failing step's message.
constexpr char const* PlayerHelpers = R"JS(
window.__player = {
  video: () => document.querySelector("video"),
  state() {
    const v = window.__player.video();
    return JSON.stringify({ text: document.body.textContent.slice(0, 300), src: v?.currentSrc, time: v?.currentTime,
      duration: v?.duration, paused: v?.paused, ready: v?.readyState, error: v?.error?.message ?? null });
  },
  async playsPast(what, seconds, ms) {
    const p = window.__player;
    await window.__drive.until(what, () => { const v = p.video(); return v && !v.paused && v.currentTime > seconds; }, ms)
      .catch(() => { throw new Error(what + ": " + p.state()); });
  },
};
)JS";

// The download takes more than 10 s and playback starts from the bytes on disk: a player that
// waits for the whole file passes 1 s only after the download completed.
constexpr char const* MoviePlays = R"JS(
const p = window.__player;
await p.playsPast("playback past 1 s", 1, 28000);
const id = Number(window.__zorv.label.replace("player-", ""));
const status = await window.__zorv.invoke("play_status", { id });
if (status.status === "completed") throw new Error("playback started only once the download completed: " + p.state());
if (!p.video().currentSrc.startsWith("http://127.0.0.1:")) throw new Error("not the loopback address: " + p.state());
const info = await window.__zorv.invoke("play_info", { id });
if (info.mode !== "file" || !info.video[0].startsWith("zazidode://") || info.video[1] !== p.video().currentSrc)
  throw new Error("the addresses offered: " + JSON.stringify(info));
return true;
)JS";

// Playback goes on while the download runs: two more seconds of media before the download ends.
// How close it comes to real time is bench/player's goal realtime-while-downloading.
constexpr char const* MovieKeepsTime = R"JS(
const p = window.__player;
const v = p.video();
const id = Number(window.__zorv.label.replace("player-", ""));
const from = v.currentTime;
await p.playsPast("playback on from " + from.toFixed(2) + " s", from + 2, 28000);
const status = await window.__zorv.invoke("play_status", { id });
if (status.status === "completed") throw new Error("the download completed before playback went on: " + p.state());
return true;
)JS";

// A seek to a place the download has not reached (three quarters in, or near it): it plays
// again once the bytes there arrive, and goes on playing for seconds after that. (WebKit's element
// used to stop for good a second or two after such a seek, its picture frozen under the spinner.)
constexpr char const* MovieSeeks = R"JS(
const p = window.__player;
const v = p.video();
const id = Number(window.__zorv.label.replace("player-", ""));
const status = await window.__zorv.invoke("play_status", { id });
const there = (f) => status.ranges.some(([a, b]) => a <= f && f <= b);
const missing = [0.75, 0.7, 0.8, 0.65, 0.85].find((f) => !there(f) && !there(f + 0.03));
if (missing === undefined) throw new Error("no missing part to seek into: " + JSON.stringify(status));
const target = v.duration * missing;
v.currentTime = target;
await p.playsPast("playback on after the seek to " + Math.round(missing * 100) + " %", target + 4, 28000);
return true;
)JS";

// The steps of the main and file windows that add an address, for the clip served slowly.
constexpr char const* StallNames = "window.__address = window.__stall;\nwindow.__name = \"stall.mp4\";\n";

// The clip is played from the main window as soon as it downloads.
constexpr char const* PlayStall = R"JS(
const row = async () => (await window.__zorv.invoke("list_downloads", {})).find((r) => r.fileName === "stall.mp4");
const end = Date.now() + 20000;
for (;;) {
  const found = await row();
  if (found?.status === "downloading") { await window.__zorv.invoke("play_download", { id: found.id }); return true; }
  if (found?.status === "completed") throw new Error("stall.mp4 completed before it was played");
  if (Date.now() > end) throw new Error("stall.mp4 did not start: " + JSON.stringify(found));
  await new Promise((r) => setTimeout(r, 50));
}
)JS";

// The clip's first seconds hold nearly all its bytes and come slower than they play, so playback
// waits at the edge of the download; the download then completes, and playback must go on into
// the still picture after it without a hand on the controls.
constexpr char const* StallResumes = R"JS(
const p = window.__player;
const id = Number(window.__zorv.label.replace("player-", ""));
const end = Date.now() + 40000;
let at = null;
for (;;) {
  const s = await window.__zorv.invoke("play_status", { id });
  if (s.status === "completed") { at = p.video()?.currentTime ?? 0; break; }
  if (Date.now() > end) throw new Error("stall.mp4 did not complete: " + JSON.stringify(s));
  await new Promise((r) => setTimeout(r, 50));
}
if (at > 4.5) throw new Error("playback did not wait for the download (at " + at + " s when it completed)");
await p.playsPast("playback on after the completion at " + at.toFixed(2) + " s", at + 2, 20000);
return true;
)JS";

// Escape closes the player window; the key is sent after this answer has gone.
constexpr char const* EscapeClosesPlayer = R"JS(
setTimeout(() => document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })), 0);
return true;
)JS";

// The steps of the main and file windows that add an address, for the second file.
constexpr char const* SubtitledNames = "window.__address = window.__subtitled;\nwindow.__name = \"subtitled.mkv\";\n";

// A Matroska file with a subtitle stream marked default: once it is on disk it is played, the
// page picks the subtitle, so the file plays through the remux, whose pieces the page fetches
// through the media scheme.
constexpr char const* PlaySubtitled = R"JS(
const d = window.__drive;
const row = async () => (await window.__zorv.invoke("list_downloads", {})).find((r) => r.fileName === "subtitled.mkv");
const end = Date.now() + 25000;
for (;;) {
  const found = await row();
  if (found?.status === "completed") { await window.__zorv.invoke("play_download", { id: found.id }); return true; }
  if (Date.now() > end) throw new Error("subtitled.mkv did not complete: " + JSON.stringify(found));
  await new Promise((r) => setTimeout(r, 100));
}
)JS";

constexpr char const* SubtitledPlays = R"JS(
const p = window.__player;
await p.playsPast("playback past 1 s", 1, 28000);
if (!p.video().currentSrc.startsWith("blob:")) throw new Error("not the remux: " + p.state());
await window.__drive.until("the subtitle", () => document.querySelector(".pl-cue")?.textContent.includes("Zorv subtitle line"), 10000)
  .catch(() => { throw new Error("no subtitle: " + p.state()); });
return true;
)JS";

// The list phase: a pattern of 200 addresses goes through the link list's window with the progress
// and completion windows switched on, as they are by default; the list's downloads open none.
constexpr char const* ListPattern = R"JS(
const d = window.__drive;
await window.__zorv.invoke("patch_settings", { patch: { showProgressDialog: true, showCompleteDialog: true, maxConnections: 1 } });
d.mouse(d.byText(document, "button", "Tasks"), "mousedown");
const item = await d.until("the menu item", () => [...document.querySelectorAll(".menu-item")].find((m) => m.textContent.includes("Add batch download")));
item.click();
const dialog = await d.until("the batch dialog", () => d.dialog("Batch download"));
d.type(dialog.querySelector("input"), window.__address);
const [, to] = dialog.querySelectorAll("input.numberbox");
d.type(to, "200");
await d.until("200 files", () => dialog.textContent.includes("200 files") && dialog.textContent.includes(window.__address.replace("*", "001")))
  .catch(() => { throw new Error("the dialog shows " + dialog.textContent); });
const ok = await d.until("OK enabled", () => { const b = d.byText(dialog, "button", "OK"); return b && !b.disabled && b; });
ok.click();
await d.until("the batch dialog to close", () => !d.dialog("Batch download"));
return true;
)JS";

constexpr char const* ListListed = R"JS(
const d = window.__drive;
await d.until("the list", () => document.querySelector(".links-row"));
const count = () => document.querySelector(".links-count").textContent;
await d.until("200 of 200 selected", () => count() === "200 of 200 selected").catch(() => { throw new Error("the window says " + count()); });
const folder = d.byLabel(document, "input", "Folder");
d.type(folder, window.__folder);
await d.until("the typed folder", () => folder.value === window.__folder);
return true;
)JS";

// Each wait stays inside the driver's limit for one step: a second step waits on.
constexpr char const* ListCompletes = R"JS(
const ours = async () => (await window.__zorv.invoke("list_downloads", {})).filter((r) => /^file\d\d\d\.bin$/.test(r.fileName));
const end = Date.now() + 25000;
let listed = await ours();
while ((listed.length < 200 || listed.some((r) => r.status !== "completed" && r.status !== "failed")) && Date.now() < end) {
  await new Promise((r) => setTimeout(r, 250));
  listed = await ours();
}
return listed.length === 200 && listed.every((r) => r.status === "completed") ? "done" : "waiting";
)JS";

constexpr char const* ListCompleted = R"JS(
const d = window.__drive;
const listed = (await window.__zorv.invoke("list_downloads", {})).filter((r) => /^file\d\d\d\.bin$/.test(r.fileName));
const open = listed.filter((r) => r.status !== "completed");
if (listed.length !== 200 || open.length) throw new Error(listed.length + " listed, not completed: " + JSON.stringify(open.slice(0, 5).map((r) => [r.fileName, r.status, r.error])));
const elsewhere = listed.filter((r) => r.saveDir !== window.__folder);
if (elsewhere.length) throw new Error("saved elsewhere: " + JSON.stringify(elsewhere.slice(0, 5).map((r) => r.saveDir)));
const rows = () => [...document.querySelectorAll(".row")].filter((r) => /file\d\d\d\.bin/.test(r.textContent));
await d.until("the rows to show it", () => rows().length > 0 && rows().every((r) => r.classList.contains("status-completed")))
  .catch(() => { throw new Error("rows: " + rows().slice(0, 5).map((r) => r.textContent).join(" | ")); });
return true;
)JS";

// The program still answers its page after the list: commands, and a dialog that opens and closes.
constexpr char const* StillAnswers = R"JS(
const d = window.__drive;
await window.__zorv.invoke("get_settings", {});
await window.__zorv.invoke("list_queues", {});
document.querySelector('.tool[data-action="add"]').click();
const dialog = await d.until("the add dialog", () => d.dialog("Add URL"));
d.key(dialog, "Escape");
await d.until("the add dialog to close", () => !d.dialog("Add URL"));
return true;
)JS";

// A single address added afterwards opens its completion window, which the driver puts in the
// middle of the screen, over the main window's dialogs.
constexpr char const* SingleCompletes = R"JS(
const d = window.__drive;
await d.until("Open Folder", () => { const b = d.byText(document, "button", "Open Folder"); return b && !b.disabled && b; });
return true;
)JS";

// The delete question: it must show over the completion window and hold the keyboard focus. The
// answer is where its Delete button is on the page; the driver reads that spot of the screen.
constexpr char const* DeleteAsks = R"JS(
const d = window.__drive;
// Among 201 rows it is found through the search field, as a user would find it.
d.type(document.querySelector(".search input"), window.__name);
const row = await d.until("the row", () => [...document.querySelectorAll(".row")].find((r) => r.textContent.includes(window.__name)));
d.mouse(row, "mousedown");
await d.until("the row selected", () => row.classList.contains("selected"));
document.querySelector('.tool[data-action="delete"]').click();
const question = await d.until("the delete question", () => d.dialog("Delete downloads"));
const button = d.byText(question, "button", "Delete");
await d.until("the question to hold the focus", () => document.hasFocus() && document.activeElement === button)
  .catch(() => { throw new Error("the focus is on " + (document.hasFocus() ? document.activeElement?.outerHTML.slice(0, 80) : "another window")); });
const box = button.getBoundingClientRect();
return { x: Math.round(box.left + 6), y: Math.round(box.top + box.height / 2) };
)JS";

constexpr char const* DeleteCancelled = R"JS(
const d = window.__drive;
d.byText(d.dialog("Delete downloads"), "button", "Cancel").click();
await d.until("the question to close", () => !d.dialog("Delete downloads"));
if (!document.querySelector(".row")) throw new Error("the rows went");
return true;
)JS";

// The outage phase: a download of eight connections runs, its server goes away, and every
// window says so the same way: the list's row in few words with its countdown, the progress
// window's line with "0 of 8 connections" and the row's amber dot, and under Details each
// connection counting down with the same figure as the line above. Then the same in French.
constexpr char const* OutageStart = R"JS(
const d = window.__drive;
const row = () => [...document.querySelectorAll(".row")].find((r) => r.textContent.includes("big.bin"));
await d.until("the row to download", () => row()?.classList.contains("status-downloading"));
const id = Number(row().dataset.id);
window.__id = id;
for (const end = Date.now() + 20000; ; ) {
  const [info] = (await window.__zorv.invoke("list_downloads", {})).filter((r) => r.id === id);
  if (info.connections > 1) break;
  if (Date.now() > end) throw new Error("one connection only: " + JSON.stringify(info));
  await new Promise((r) => setTimeout(r, 100));
}
await window.__zorv.invoke("open_window", { kind: "progress", id });
return id;
)JS";

// Runs after the server was killed: the row waits to try again, says why in few words and counts.
constexpr char const* OutageRow = R"JS(
const d = window.__drive;
const row = () => document.querySelector(`.row[data-id="${window.__id}"]`);
const cell = () => row().querySelector(".col-status");
// The broken answers come first ("Connection lost"), then the refused connections.
await d.until("the row to wait for its next try", () => new RegExp(window.__outage.row).test(cell().textContent), 25000)
  .catch(() => { throw new Error("the row shows " + row().textContent); });
const said = cell().textContent;
const reason = cell().querySelector(".retry-reason");
if (reason.scrollWidth > reason.clientWidth) throw new Error(`the reason is cut: ${reason.scrollWidth} > ${reason.clientWidth} px`);
const tip = row().dataset.tip ?? "";
if (!tip.includes(window.__outage.refused)) throw new Error("the row's tooltip is " + tip);
return said;
)JS";

// In the progress window: the line, the facts, the dot, and under Details the connections.
constexpr char const* OutageProgress = R"JS(
const d = window.__drive;
const o = window.__outage;
const line = () => document.querySelector(".pw-status-text")?.textContent ?? "";
await d.until("the line to say the next try", () => new RegExp(o.line).test(line()), 30000)
  .catch(() => { throw new Error("the line says " + line()); });
const facts = document.querySelector(".pw-status").getAttribute("aria-label");
if (!facts.includes(o.none)) throw new Error("the facts say " + facts);
if (!document.querySelector(".state-dot.waiting")) throw new Error("the dot is " + document.querySelector(".state-dot").className);
const details = document.querySelector(".pw-buttons button[aria-expanded]");
if (!details.textContent.includes(o.details)) throw new Error("the Details button reads " + details.textContent);
if (details.getAttribute("aria-expanded") !== "true") details.click();
const retrying = () => document.querySelector(".seg-row.warn");
await d.until("a retrying connection", retrying);
const figure = (text) => /(\d+) s/.exec(text)?.[1];
for (let i = 0; i < 3; i += 1) {
  const rate = retrying().querySelector("span:last-child");
  const [a, b] = [figure(line()), figure(rate.title)];
  if (a === undefined || a !== b) throw new Error(`the line says ${line()} and the connection ${rate.title}`);
  if (!new RegExp(o.retrying).test(rate.title)) throw new Error("the connection says " + rate.title);
  await new Promise((r) => setTimeout(r, 1100));
}
const waiting = [...document.querySelectorAll(".seg-row span:last-child")].filter((s) => s.textContent === o.waiting);
if (waiting.length === 0) throw new Error("no connection waits: " + document.querySelector(".seg-table").textContent);
// The window stands low on the screen, where the eight connections do not fit below it: it grows
// to show them (or to its cap, where they scroll under their header) and moves up to stay inside
// the work area, and the buttons stay in sight.
const table = document.querySelector(".seg-table");
await d.until("the connections in sight", () => table.scrollHeight <= table.clientHeight + 1 || document.documentElement.classList.contains("fit-capped"))
  .catch(() => { throw new Error(`the table is ${table.clientHeight} of ${table.scrollHeight} px in a ${window.innerHeight} px window`); });
await d.until("the window inside the work area", () => window.screenY + window.innerHeight <= (screen.availTop ?? 0) + screen.availHeight)
  .catch(() => { throw new Error(`the window runs from ${window.screenY} px for ${window.innerHeight} px on a screen of ${screen.availHeight} px`); });
const buttons = document.querySelector(".pw-buttons").getBoundingClientRect();
if (buttons.bottom > window.innerHeight) throw new Error(`the buttons end at ${buttons.bottom} px of ${window.innerHeight}`);
return JSON.stringify({ screenY: window.screenY, inner: window.innerHeight, availTop: screen.availTop,
  availHeight: screen.availHeight, table: [table.clientHeight, table.scrollHeight] });
)JS";

constexpr char const* OutageFrench = R"JS(
await window.__zorv.invoke("patch_settings", { patch: { language: "fr" } });
await window.__drive.until("the French list", () => document.documentElement.lang === "fr");
return true;
)JS";

// The again phase: a finished download whose file the user deleted is added again from its
// address: the file window says the address is listed and offers a numbered name or the
// existing download; with the numbered name (the one it picks), the new download takes the free
// name, and the list holds both rows.
constexpr char const* AgainNotice = R"JS(
const d = window.__drive;
await d.until("the listed-address notice", () => document.body.textContent.includes("This address is already in your download list."))
  .catch(() => { throw new Error("the window shows " + document.body.textContent); });
const choices = [...document.querySelectorAll('input[name="duplicate"]')].map((i) => i.value + (i.checked ? "*" : ""));
return JSON.stringify(choices);
)JS";

// Both rows stay: the older one, whose file had gone, and the new one in its name, completed.
constexpr char const* AgainListed = R"JS(
const d = window.__drive;
const rows = () => [...document.querySelectorAll(".row")].filter((r) => r.textContent.includes(window.__name));
await d.until("the new download to complete", () => rows().length === 2 && rows().every((r) => r.classList.contains("status-completed")), 20000)
  .catch(() => { throw new Error("the list shows " + JSON.stringify(rows().map((r) => r.textContent))); });
// An older row that went would go as the new one completes: a moment later both are still there.
await new Promise((r) => setTimeout(r, 1000));
const listed = (await window.__zorv.invoke("list_downloads", {})).filter((r) => r.fileName === window.__name);
if (listed.length !== 2) throw new Error("list_downloads: " + JSON.stringify(listed.map((r) => [r.id, r.status])));
return true;
)JS";

// The main window in one language (window.__language): the toolbar keeps its labels, and none
// of them takes a third line.
constexpr char const* ToolbarInLanguage = R"JS(
const d = window.__drive;
const settings = await window.__zorv.invoke("get_settings", {});
if (settings.language !== window.__language) await window.__zorv.invoke("patch_settings", { patch: { language: window.__language } });
await d.until("the language", () => document.documentElement.lang === window.__language);
await new Promise((r) => setTimeout(r, 400));
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const labels = [...document.querySelectorAll(".toolbar > .tool .tool-label")];
if (labels.length < 12) throw new Error(`only ${labels.length} of 12 buttons keep their labels`);
const tall = labels.map((label) => {
  const style = getComputedStyle(label);
  const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.2;
  return [label.textContent, Math.round(label.getBoundingClientRect().height / line)];
}).filter(([, lines]) => lines > 2);
if (tall.length) throw new Error("labels on three lines: " + JSON.stringify(tall));
return true;
)JS";

// A small window's page reaches its bottom edge: the colour there is the page's own, in either
// theme (window.__theme).
constexpr char const* PageToItsEdge = R"JS(
const d = window.__drive;
await d.until("the theme", () => document.documentElement.dataset.theme === window.__theme);
await new Promise((r) => setTimeout(r, 1500));
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const root = document.querySelector("[data-fit-root]");
return JSON.stringify({ background: getComputedStyle(document.body).backgroundColor,
  page: getComputedStyle(root).backgroundColor, content: Math.ceil(root.getBoundingClientRect().height), inner: window.innerHeight });
)JS";

constexpr char const* ThemeTo = R"JS(
await window.__zorv.invoke("patch_settings", { patch: { theme: window.__theme } });
return true;
)JS";

// A toolbar button's tooltip and the dialog the button opens: the pointer rests on the button
// until its tooltip shows (the first step answers where the button is), then the button opens
// its dialog under the resting pointer; a moment later no tooltip covers the dialog's title.
constexpr char const* ToolbarButtonPlace = R"JS(
const b = document.querySelector('.tool[data-action="scheduler"]').getBoundingClientRect();
return JSON.stringify({ x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) });
)JS";

constexpr char const* TipShown = R"JS(
const d = window.__drive;
const tip = await d.until("the button's tip", () => document.querySelector(".tool-tip"), 5000);
if (tip.textContent !== "Queues and schedules") throw new Error("the tip says " + tip.textContent);
return true;
)JS";

constexpr char const* OpenUnderThePointer = R"JS(
const d = window.__drive;
document.querySelector('.tool[data-action="scheduler"]').click();
const dialog = await d.until("the scheduler", () => d.dialog("Scheduler"));
await new Promise((r) => setTimeout(r, 1500));
if (document.querySelector(".tool-tip")) throw new Error("the button's tip is still shown over the dialog");
const title = dialog.querySelector(".dialog-title").getBoundingClientRect();
return JSON.stringify({ x: Math.round(title.left), y: Math.round(title.top), width: Math.round(title.width), height: Math.round(title.height) });
)JS";

constexpr char const* CloseScheduler = R"JS(
const d = window.__drive;
[...d.dialog("Scheduler").querySelectorAll("button")].filter((b) => b.textContent.trim() === "Close").pop().click();
await d.until("the scheduler to close", () => !d.dialog());
return true;
)JS";

struct Step {
    char const* name;
    char const* body;
    char const* screenshot;  // taken after the step, or null
    // The window the step runs in: a label, or a kind followed by '-' for the first such window.
    char const* window = "main";
    // A window (label or kind, as above) that must be gone before the step runs.
    char const* gone = nullptr;
    // Run on the main thread before the step.
    void (*prepare)() = nullptr;
    // Looks at the step's answer once it is in; a text says what is wrong.
    std::optional<std::string> (*check)(std::string const& answer) = nullptr;
    // The step runs again while it answers "waiting", this many times at most.
    int repeats = 0;
};

// The live window whose label is `label`, or, for a label ending in '-' ("fileinfo-"), the first
// window of that kind whatever its download. Main thread.
desktop::WebWindow* find_window(std::string const& label)
{
    if (!label.ends_with('-')) return desktop::WebWindow::find(label);
    for (auto* window : desktop::WebWindow::all()) {
        if (window->label().starts_with(label)) return window;
    }
    return nullptr;
}

// Runs the body in the window and waits for its answer.
zorv::Expected<std::string> call_in(std::string const& label, std::string const& body)
{
    auto promise = std::make_shared<std::promise<zorv::Expected<std::string>>>();
    auto answer = promise->get_future();
    desktop::post_to_main([promise, body, label] {
        auto* window = find_window(label);
        if (window == nullptr) {
            promise->set_value(zorv::unexpected("no window " + label));
            return;
        }
        window->call_function(body,
                              [promise](zorv::Expected<std::string> result) { promise->set_value(std::move(result)); });
    });
    if (answer.wait_for(StepLimit) != std::future_status::ready) {
        return zorv::unexpected(std::string{"the page did not answer"});
    }
    return answer.get();
}

zorv::Expected<std::string> call_in_main(std::string const& body) { return call_in("main", body); }

std::string read_file(std::string const& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// The screen once the page's last frames have reached it: the step's window has drawn two frames
// since the step, and two captures in a row are the same.
void screenshot(std::string const& folder, char const* name, std::string const& window = "main")
{
    if (folder.empty() || name == nullptr) return;
    (void)call_in(window, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
    auto const path = folder + "/" + name;
    auto const command = "import -window root '" + path + "' 2>/dev/null";
    std::string last;
    auto const end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        if (std::system(command.c_str()) != 0) {
            std::printf("note: no screenshot %s\n", name);
            return;
        }
        auto now = read_file(path);
        if (!now.empty() && now == last) return;
        last = std::move(now);
        std::this_thread::sleep_for(150ms);
    }
}

// The colour of one pixel of the screen, as ImageMagick writes it ("srgb(255,255,255)").
std::string screen_pixel(int x, int y)
{
    auto const command = "import -window root png:- 2>/dev/null | convert png:- -format '%[pixel:p{" +
                         std::to_string(x) + "," + std::to_string(y) + "}]' info: 2>/dev/null";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r"); pipe != nullptr) {
        std::array<char, 128> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) text += buffer.data();
        ::pclose(pipe);
    }
    return text;
}

// The main window's page is loaded once the helpers can be defined in it, and on screen once
// its list (white in the light theme) is drawn where the window shows it.
bool wait_for_page()
{
    auto const end = std::chrono::steady_clock::now() + 60s;
    bool loaded = false;
    while (!loaded && std::chrono::steady_clock::now() < end) {
        auto ready = call_in_main(std::string{"if (!window.__zorv || !document.querySelector('.row, .list-body')) "
                                              "return false;\n"} +
                                  Helpers);
        loaded = ready && *ready == "true";
        if (!loaded) std::this_thread::sleep_for(100ms);
    }
    while (loaded && std::chrono::steady_clock::now() < end) {
        if (screen_pixel(600, 600) == "srgb(255,255,255)") return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// A window other than the main one is ready once it exists and the helpers are defined in it.
bool wait_for_window(std::string const& label)
{
    auto const end = std::chrono::steady_clock::now() + StepLimit;
    while (std::chrono::steady_clock::now() < end) {
        auto ready = call_in(label, std::string{"if (!window.__zorv || !document.querySelector('#root *')) "
                                                "return false;\n"} +
                                        Helpers);
        if (ready && *ready == "true") return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

bool wait_until_gone(std::string const& label)
{
    auto const end = std::chrono::steady_clock::now() + StepLimit;
    while (std::chrono::steady_clock::now() < end) {
        auto present = std::make_shared<std::promise<bool>>();
        auto answer = present->get_future();
        desktop::post_to_main([present, label] { present->set_value(find_window(label) != nullptr); });
        if (answer.wait_for(StepLimit) == std::future_status::ready && !answer.get()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Runs `work` on the main thread and waits for it.
template <class F>
auto on_main_thread(F work) -> decltype(work())
{
    using Result = decltype(work());
    auto promise = std::make_shared<std::promise<Result>>();
    auto answer = promise->get_future();
    desktop::post_to_main([promise, work] {
        if constexpr (std::is_void_v<Result>) {
            work();
            promise->set_value();
        } else {
            promise->set_value(work());
        }
    });
    return answer.get();
}

// The most progress, completion and ready-to-play windows that existed at once, counted by a
// timer on the main thread from `watch_download_windows` on.
std::atomic<std::size_t> most_download_windows{0};

void count_download_windows()
{
    std::size_t now = 0;
    for (auto* window : desktop::WebWindow::all()) {
        auto const& label = window->label();
        if (label.starts_with("progress-") || label.starts_with("complete-") || label.starts_with("playready-")) ++now;
    }
    if (now > most_download_windows.load()) most_download_windows.store(now);
    desktop::run_after(20ms, count_download_windows);
}

void watch_download_windows() { desktop::post_to_main(count_download_windows); }

// The completion window goes to the middle of the screen, where the main window's dialogs are.
void centre_completion_window()
{
    if (auto* window = find_window("complete-")) window->center();
}

// The delete question's answer: the spot of its Delete button on the page. On the screen that spot
// shows the button's red, not the completion window, and the main window holds the focus.
std::optional<std::string> question_in_front(std::string const& answer)
{
    auto const spot = nlohmann::json::parse(answer, nullptr, false);
    if (!spot.is_object() || !spot.contains("x") || !spot.contains("y")) return "no button position: " + answer;
    auto const [focused, origin] = on_main_thread([] {
        auto* main = desktop::WebWindow::find("main");
        return std::pair{main != nullptr && main->is_focused(), main != nullptr ? main->position() : std::pair{0, 0}};
    });
    if (!focused) return std::string{"the main window does not have the focus"};
    auto const pixel = screen_pixel(origin.first + spot["x"].get<int>(), origin.second + spot["y"].get<int>());
    int r = 0;
    int g = 0;
    int b = 0;
    if (std::sscanf(pixel.c_str(), "srgb(%d,%d,%d)", &r, &g, &b) != 3 || r < 150 || g > 90 || b > 90) {
        return "the question's Delete button is not on top there: the screen shows " + pixel;
    }
    return std::nullopt;
}

// The size a player window had when it first showed, read by a timer on the main thread from
// `watch_player_size` on (0 × 0 before it showed), and how long after it was made it showed.
std::atomic<int> player_first_width{0};
std::atomic<int> player_first_height{0};
std::atomic<long long> player_shown_after_ms{-1};

// The page keeps its window hidden for its picture's size for at most this long from its start
// (web/src/player/useWindowing.ts), and the shell shows it after its own grace period anyway.
constexpr auto PictureHold = 2500ms;

void look_at_player_size()
{
    static std::optional<std::chrono::steady_clock::time_point> made;
    if (player_first_width.load() == 0) {
        if (auto* player = find_window("player-"); player != nullptr) {
            auto const now = std::chrono::steady_clock::now();
            if (!made) made = now;
            if (player->is_visible()) {
                auto const [width, height] = player->size();
                player_shown_after_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(now - *made).count());
                player_first_height.store(height);
                player_first_width.store(width);
            }
        }
    }
    desktop::run_after(10ms, look_at_player_size);
}

void watch_player_size() { desktop::post_to_main(look_at_player_size); }

// The player window has the keyboard focus: it came in front of the progress window it was
// opened from. It showed at the size it has now, its picture's, rather than changing after it
// appeared. On a machine too busy for the media's first answer to come within the page's hold,
// the window shows at its own size and then takes the picture's, which is what the hold promises
// then; only a window shown before its hold could have run out must already have its size.
std::optional<std::string> player_has_focus(std::string const& /*answer*/)
{
    auto const now = on_main_thread([] {
        auto* player = find_window("player-");
        return player != nullptr ? player->size() : std::pair{0, 0};
    });
    auto const first = std::pair{player_first_width.load(), player_first_height.load()};
    if (std::abs(now.first - first.first) > 2 || std::abs(now.second - first.second) > 2) {
        auto const shown_after = std::chrono::milliseconds{player_shown_after_ms.load()};
        auto const sizes = std::to_string(first.first) + "x" + std::to_string(first.second) + " and then changed to " +
                           std::to_string(now.first) + "x" + std::to_string(now.second);
        if (shown_after < PictureHold) {
            return "the player window showed at " + sizes + ", " + std::to_string(shown_after.count()) +
                   " ms after it was made, within its hold for the picture";
        }
        std::printf("note: the player window showed %lld ms after it was made, past its hold for the picture, at %s\n",
                    static_cast<long long>(shown_after.count()), sizes.c_str());
    }
    auto const [player, progress] = on_main_thread([] {
        auto* shown = find_window("player-");
        auto* opener = find_window("progress-");
        return std::pair{shown != nullptr && shown->is_focused(), opener != nullptr && opener->is_focused()};
    });
    if (!player) return std::string{"the player window does not have the focus"};
    if (progress) return std::string{"the progress window keeps the focus"};
    return std::nullopt;
}

// The tray's menu as its host would use it: the item with this label is activated, which is what
// a click on it in the panel does. The menu is a toplevel popup of this process. Main thread.
void activate_tray_item(char const* label)
{
    GList* windows = gtk_window_list_toplevels();
    bool found = false;
    for (GList* at = windows; at != nullptr && !found; at = at->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(at->data));
        if (child == nullptr || !GTK_IS_MENU(child)) continue;
        GList* items = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList* item = items; item != nullptr && !found; item = item->next) {
            if (!GTK_IS_MENU_ITEM(item->data)) continue;
            char const* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item->data));
            if (text == nullptr || std::string_view{text} != label) continue;
            gtk_menu_item_activate(GTK_MENU_ITEM(item->data));
            found = true;
        }
        g_list_free(items);
    }
    g_list_free(windows);
    if (!found) std::printf("note: no tray item %s\n", label);
}

void tray_show() { activate_tray_item("Show Zorv"); }
void tray_exit() { activate_tray_item("Exit Zorv"); }

// The notification server of the tray phase, and the notes it has that say Zorv went on in it.
zorv::test::FakeNotificationServer* notes_server = nullptr;
constexpr std::string_view TrayNoteTitle = "Zorv is still running";

std::size_t tray_notes()
{
    if (notes_server == nullptr) return 0;
    auto const notes = notes_server->notes();
    return static_cast<std::size_t>(
        std::count_if(notes.begin(), notes.end(), [](auto const& note) { return note.summary == TrayNoteTitle; }));
}

bool main_visible()
{
    return on_main_thread([] {
        auto* main = desktop::WebWindow::find("main");
        return main != nullptr && main->is_visible();
    });
}

// Ctrl+Q hid the main window, the download still runs, and one notification said where Zorv went.
std::optional<std::string> hidden_with_one_note(std::string const& /*answer*/)
{
    if (!zorv::test::eventually([] { return !main_visible(); }, StepLimit)) {
        return std::string{"the main window is still shown"};
    }
    if (!zorv::test::eventually([] { return tray_notes() >= 1; }, StepLimit)) {
        return std::string{"no notification says that Zorv goes on in the tray"};
    }
    if (auto const count = tray_notes(); count != 1) return std::to_string(count) + " notifications about the tray";
    return std::nullopt;
}

// The window went to the tray again (before the tray is used for the next step).
std::optional<std::string> hidden_again(std::string const& /*answer*/)
{
    if (!zorv::test::eventually([] { return !main_visible(); }, StepLimit)) {
        return std::string{"the main window is still shown"};
    }
    return std::nullopt;
}

std::optional<std::string> shown_again(std::string const& /*answer*/)
{
    if (!zorv::test::eventually([] { return main_visible(); }, StepLimit)) {
        return std::string{"Show Zorv did not bring the main window back"};
    }
    return std::nullopt;
}

// The question of the tray's exit is in front; the second hide told the user nothing new (its
// note, had there been one, was sent before this question was asked).
std::optional<std::string> asked_in_front(std::string const& /*answer*/)
{
    if (!main_visible()) return std::string{"the question is asked in a hidden window"};
    if (auto const count = tray_notes(); count != 1) {
        return std::to_string(count) + " notifications about the tray: the second hide told it again";
    }
    return std::nullopt;
}

// The frames of the windows of a kind that are on screen, with the work area of each.
struct Shown {
    desktop::ScreenArea frame;
    desktop::ScreenArea area;
    int height = 0;  // the window's own, without its frame
};
std::vector<Shown> shown_windows(std::string const& kind)
{
    return on_main_thread([kind] {
        std::vector<Shown> shown;
        for (auto* window : desktop::WebWindow::all()) {
            if (!window->label().starts_with(kind) || !window->is_visible()) continue;
            shown.push_back(
                {window->frame(), window->work_area().value_or(desktop::ScreenArea{}), window->size().second});
        }
        return shown;
    });
}

constexpr std::size_t CascadeCount = 10;

// Ten file windows opened at once on an 800-px screen, each grown to its content: each has a place
// of its own, none hidden under another, every one stays inside the work area with its frame, and
// none is cut short of its content to stay there.
std::optional<std::string> ten_cascaded(std::string const& /*answer*/)
{
    // The pages grow their windows once their probes have answered.
    auto const grown = [] {
        auto const shown = shown_windows("fileinfo-");
        return shown.size() == CascadeCount && std::ranges::all_of(shown, [](Shown const& s) {
                   return s.height != shell::window_kind("fileinfo")->height;
               });
    };
    if (!zorv::test::eventually(grown, StepLimit)) {
        return std::to_string(shown_windows("fileinfo-").size()) + " file windows are shown at their size";
    }
    auto const fault = []() -> std::optional<std::string> {
        auto const shown = shown_windows("fileinfo-");
        std::string said;
        for (auto const& s : shown) {
            said += " (" + std::to_string(s.frame.x) + ", " + std::to_string(s.frame.y) + " " +
                    std::to_string(s.frame.width) + "x" + std::to_string(s.frame.height) + ")";
        }
        for (std::size_t i = 0; i < shown.size(); ++i) {
            auto const& [frame, area, height] = shown[i];
            // The ten pages say the same things: one cut short to the room below it scrolls.
            if (height != shown.front().height) return "a file window is shorter than its content:" + said;
            if (frame.x < area.x || frame.y < area.y || frame.x + frame.width > area.x + area.width ||
                frame.y + frame.height > area.y + area.height) {
                return "a file window leaves the work area of " + std::to_string(area.width) + "x" +
                       std::to_string(area.height) + ":" + said;
            }
            for (std::size_t j = 0; j < i; ++j) {
                auto const dx = std::abs(shown[j].frame.x - frame.x);
                auto const dy = std::abs(shown[j].frame.y - frame.y);
                if (dx < 16 && dy < 16) return "two file windows stand on one another:" + said;
            }
        }
        return std::nullopt;
    };
    // The window manager carries a move out a moment after the resize that asked for it.
    if (zorv::test::eventually([&] { return !fault(); }, 5s)) return std::nullopt;
    return fault();
}

// The completion window came while two file windows ask: it stays behind them, the focus with them.
std::optional<std::string> report_behind_questions(std::string const& /*answer*/)
{
    auto const shown = [] {
        return on_main_thread([] {
            auto* complete = find_window("complete-");
            return complete != nullptr && complete->is_visible();
        });
    };
    if (!zorv::test::eventually(shown, StepLimit)) return std::string{"no completion window is shown"};
    // The focus settles once the window manager has mapped the new window and the file window
    // was presented again.
    auto const settled = [] {
        return on_main_thread([] {
            auto* complete = find_window("complete-");
            bool asking_focused = false;
            for (auto* window : desktop::WebWindow::all()) {
                if (window->label().starts_with("fileinfo-") && window->is_focused()) asking_focused = true;
            }
            return complete != nullptr && !complete->is_focused() && asking_focused;
        });
    };
    if (!zorv::test::eventually(settled, 10s))
        return std::string{"the completion window took the focus from the file windows"};
    return std::nullopt;
}

// Text as a JavaScript string literal.
// The duplicate choices of the file window: a numbered name, picked, or the existing download.
std::optional<std::string> rename_picked(std::string const& answer)
{
    if (answer != R"("[\"rename*\",\"resume\"]")") return "the choices are " + answer;
    return std::nullopt;
}

// The again phase: the finished file, deleted before the address is added again.
std::string again_file;

void delete_finished_file()
{
    std::error_code ignored;
    std::filesystem::remove(again_file, ignored);
}

// The outage: the test server, killed when the step that needs it gone begins.
pid_t outage_server = 0;

void kill_outage_server()
{
    if (outage_server > 0) ::kill(outage_server, SIGKILL);
}

// The progress window goes low on its screen, with a little over half of the work area below its top.
void lower_progress_window()
{
    auto* window = find_window("progress-");
    if (window == nullptr) return;
    auto const area = window->work_area();
    if (!area) return;
    window->move(window->position().first, area->y + area->height * 9 / 20);
}

// The progress window stays inside the work area of its screen, title bar and border included:
// the frame the window manager drew around it, as GDK reports it.
std::optional<std::string> progress_on_screen(std::string const& answer)
{
    std::printf("note: the progress window's page reads %s\n", answer.c_str());
    struct Seen {
        std::optional<GdkRectangle> frame;
        std::optional<desktop::ScreenArea> area;
    };
    auto const seen = on_main_thread([] {
        Seen out;
        auto* window = find_window("progress-");
        if (window == nullptr) return out;
        out.area = window->work_area();
        auto const title = window->title();
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it != nullptr; it = it->next) {
            auto* top = GTK_WINDOW(it->data);
            char const* text = gtk_window_get_title(top);
            GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(top));
            if (text != nullptr && title == text && native != nullptr && gtk_widget_get_visible(GTK_WIDGET(top))) {
                GdkRectangle frame{};
                gdk_window_get_frame_extents(native, &frame);
                out.frame = frame;
            }
        }
        g_list_free(toplevels);
        return out;
    });
    if (!seen.area || !seen.frame) return "no progress window or work area to compare";
    auto const& f = *seen.frame;
    auto const& a = *seen.area;
    std::printf("note: the progress window's frame is at %d,%d, %d×%d, in a work area %d,%d %d×%d\n", f.x, f.y, f.width,
                f.height, a.x, a.y, a.width, a.height);
    if (f.y < a.y || f.y + f.height > a.y + a.height) return "the window runs past its work area";
    return std::nullopt;
}

// The page's answer names its colours; the screen's bottom row of the file window shows the page's.
std::optional<std::string> page_to_its_edge(std::string const& answer)
{
    auto const seen = nlohmann::json::parse(nlohmann::json::parse(answer).get<std::string>(), nullptr, false);
    if (!seen.is_object()) return "no colours: " + answer;
    std::printf("note: the file window's page reads %s\n", seen.dump().c_str());
    if (seen["background"] != seen["page"]) return "the page and the window's background differ: " + seen.dump();
    auto const [place, inner] = on_main_thread([] {
        auto* window = find_window("fileinfo-");
        return window == nullptr ? std::pair{std::pair{0, 0}, std::pair{0, 0}}
                                 : std::pair{window->position(), window->inner_size()};
    });
    // "rgb(30, 30, 30)" as the page writes it, "srgb(30,30,30)" as ImageMagick does.
    auto wanted = seen["page"].get<std::string>();
    wanted.erase(std::remove(wanted.begin(), wanted.end(), ' '), wanted.end());
    wanted = "s" + wanted;
    for (int const up : {1, 2, 3}) {
        auto const pixel = screen_pixel(place.first + 40, place.second + inner.second - up);
        if (pixel != wanted) {
            return "the window's row " + std::to_string(up) + " from its bottom shows " + pixel + ", the page is " +
                   wanted;
        }
    }
    return std::nullopt;
}

// The tooltip windows GTK shows now, as screen rectangles.
std::vector<GdkRectangle> shown_tooltips()
{
    return on_main_thread([] {
        std::vector<GdkRectangle> out;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it != nullptr; it = it->next) {
            auto* widget = GTK_WIDGET(it->data);
            if (std::string_view{G_OBJECT_TYPE_NAME(widget)} != "GtkTooltipWindow" || !gtk_widget_get_visible(widget)) {
                continue;
            }
            if (GdkWindow* native = gtk_widget_get_window(widget); native != nullptr) {
                GdkRectangle frame{};
                gdk_window_get_frame_extents(native, &frame);
                out.push_back(frame);
            }
        }
        g_list_free(toplevels);
        return out;
    });
}

// The main window's page area on the screen: its top-left corner.
std::pair<int, int> main_page_origin()
{
    return on_main_thread([] {
        std::pair<int, int> origin{0, 0};
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it != nullptr; it = it->next) {
            auto* top = GTK_WINDOW(it->data);
            char const* title = gtk_window_get_title(top);
            GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(top));
            if (title != nullptr && std::string_view{title} == "Zorv" && native != nullptr) {
                gdk_window_get_origin(native, &origin.first, &origin.second);
            }
        }
        g_list_free(toplevels);
        return origin;
    });
}

// The pointer goes to rest on the spot the page named.
std::optional<std::string> rest_pointer_there(std::string const& answer)
{
    auto const spot = nlohmann::json::parse(nlohmann::json::parse(answer).get<std::string>(), nullptr, false);
    if (!spot.is_object()) return "no spot: " + answer;
    auto const origin = main_page_origin();
    int const x = origin.first + spot["x"].get<int>();
    int const y = origin.second + spot["y"].get<int>();
    on_main_thread([x, y] {
        GdkDisplay* display = gdk_display_get_default();
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        gdk_device_warp(pointer, gdk_display_get_default_screen(display), x, y);
    });
    return std::nullopt;
}

// No tooltip window overlaps the dialog's title, given in page coordinates.
std::optional<std::string> title_uncovered(std::string const& answer)
{
    auto const title = nlohmann::json::parse(nlohmann::json::parse(answer).get<std::string>(), nullptr, false);
    if (!title.is_object()) return "no title: " + answer;
    auto const origin = main_page_origin();
    GdkRectangle const area{origin.first + title["x"].get<int>(), origin.second + title["y"].get<int>(),
                            title["width"].get<int>(), title["height"].get<int>()};
    for (auto const& tip : shown_tooltips()) {
        GdkRectangle overlap{};
        if (gdk_rectangle_intersect(&tip, &area, &overlap)) {
            return "a tooltip at " + std::to_string(tip.x) + "," + std::to_string(tip.y) + " covers the dialog's title";
        }
    }
    return std::nullopt;
}

std::string quoted(std::string const& text)
{
    std::string out{"\""};
    for (char const c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

// Set before each step: the values the steps read from `window`.
std::string step_context;

bool run_steps(std::vector<Step> const& steps, std::string const& shots)
{
    if (!wait_for_page()) {
        std::printf("FAIL: the main window's page did not load or is not on screen (%s)\n",
                    screen_pixel(600, 600).c_str());
        return false;
    }
    if (auto const answered = call_in("main", AnswerFeedbackPrompt); !answered) {
        std::printf("FAIL: the feedback prompt: %s\n", answered.error().c_str());
        return false;
    }
    for (auto const& step : steps) {
        auto const started = std::chrono::steady_clock::now();
        std::string const window = step.window;
        if (window != "main" && !wait_for_window(window)) {
            std::printf("FAIL: %s: no %s window\n", step.name, window.c_str());
            return false;
        }
        if (step.gone != nullptr && !wait_until_gone(step.gone)) {
            std::printf("FAIL: %s: the window %s is still there\n", step.name, step.gone);
            return false;
        }
        if (step.prepare != nullptr) on_main_thread(step.prepare);
        auto result = call_in(window, step_context + step.body);
        for (int again = 0; result && *result == "\"waiting\"" && again < step.repeats; ++again) {
            result = call_in(window, step_context + step.body);
        }
        if (result && *result == "\"waiting\"") result = zorv::unexpected(std::string{"still waiting"});
        if (result && step.check != nullptr) {
            if (auto wrong = step.check(*result)) result = zorv::unexpected(std::move(*wrong));
        }
        screenshot(shots, step.screenshot, window);
        auto const ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (!result) {
            std::printf("FAIL: %s: %s (after %lld ms)\n", step.name, result.error().c_str(),
                        static_cast<long long>(ms.count()));
            return false;
        }
        std::printf("ok: %s (%lld ms)\n", step.name, static_cast<long long>(ms.count()));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> const args(argv + 1, argv + argc);
    bool const first = !args.empty() && args[0] == "drive" && args.size() == 3;
    bool const second = !args.empty() && args[0] == "after-restart" && args.size() == 2;
    bool const download = !args.empty() && args[0] == "download" && args.size() == 4;
    bool const quit = !args.empty() && args[0] == "quit" && args.size() == 3;
    bool const tray = !args.empty() && args[0] == "tray" && args.size() == 3;
    bool const cascade = !args.empty() && args[0] == "cascade" && args.size() == 4;
    bool const looks = !args.empty() && args[0] == "looks" && args.size() == 2;
    bool const later = !args.empty() && args[0] == "later" && args.size() == 4;
    bool const site = !args.empty() && args[0] == "site" && args.size() == 5;
    bool const batch = !args.empty() && args[0] == "batch" && args.size() == 4;
    bool const player = !args.empty() && args[0] == "player" && args.size() == 6;
    bool const list = !args.empty() && args[0] == "list" && args.size() == 5;
    bool const outage = !args.empty() && args[0] == "outage" && args.size() == 5;
    bool const again = !args.empty() && args[0] == "again" && args.size() == 4;
    if (!first && !second && !download && !quit && !tray && !cascade && !looks && !later && !site && !batch &&
        !player && !list && !outage && !again) {
        std::fprintf(
            stderr,
            "usage: %s drive <address> <folder> | after-restart <folder> | download <address> <save folder> "
            "<folder> | quit <address> <folder> | tray <address> <folder> | cascade <address pattern> <save folder> "
            "<folder> | looks <folder> | later <address> <save folder> <folder> | site <page address> <yt-dlp> <save "
            "folder> <folder> | batch <address pattern> <save "
            "folder> "
            "<folder> | player <MP4 "
            "address> <MKV address> <stall MP4 address> <save folder> <folder> | list <address pattern> <save folder> "
            "<address> <folder> | outage <address> <server pid> <save folder> <folder> | again <address> <save folder> "
            "<folder>\n",
            argv[0]);
        return 2;
    }
    std::string const shots = args.back();
    std::vector<Step> steps;
    std::vector<std::string> words{argv[0]};
    if (first) {
        // The archive is added queued, so it is previewed from the server, not from a local file.
        words.insert(words.end(), {args[1], "--queue", "--silent"});
        steps = {
            {"the archive is listed", WaitForList, "main.png"},
            {"options: a switch flips", OptionsStep, "options.png"},
            {"options: OK saves it and get_settings reads it back", OptionsSave, nullptr},
            {"options: every pane draws against the real commands", OptionsPanes, "options-browser.png"},
            {"options: German names the panes and the switches", OptionsLanguage, nullptr},
            {"scheduler: a new queue is created and renamed", SchedulerStep, "scheduler.png"},
            {"scheduler: Close saves it and list_queues shows it", SchedulerClose, nullptr},
            {"scheduler: the files tab lists the main queue's download", SchedulerFiles, "scheduler-files.png"},
            {"scheduler: Close", SchedulerFilesClose, nullptr},
            {"zip preview: the tree shows the archive's entries", ZipStep, "zip-preview.png"},
            {"zip preview: Escape closes it", ZipClose, nullptr},
        };
    } else if (download) {
        auto const& address = args[1];
        step_context = "window.__address = " + quoted(address) +
                       ";\nwindow.__name = " + quoted(address.substr(address.rfind('/') + 1)) +
                       ";\nwindow.__folder = " + quoted(args[2]) + ";\n";
        steps = {
            {"add: the address is typed in the Add URL dialog", AddAddress, nullptr},
            {"add: the file window names the file and takes the folder", FillFileInfo, "file-info.png", "fileinfo-"},
            {"add: Start Download", StartFromFileInfo, nullptr, "fileinfo-"},
            // No screenshot before Stop: taking one can outlast the transfer on a loaded machine.
            {"list: the row's percentage grows", RowMoves, nullptr},
            {"list: Stop stops the selected row part way", StopRow, "stopped.png"},
            {"list: Resume starts it again", ResumeRow, "resumed.png"},
            {"list: it completes", RowCompletes, "completed.png"},
            {"complete window: names the file and its folder", CompleteShown, "complete.png", "complete-"},
            {"complete window: Open Folder", OpenFolder, nullptr, "complete-"},
            {"list: Open Folder from the row's menu", OpenFolderFromMenu, "end.png"},
        };
    } else if (quit) {
        auto const& address = args[1];
        words.insert(words.end(), {address, "--queue", "--silent"});
        step_context = "window.__name = " + quoted(address.substr(address.rfind('/') + 1)) + ";\n";
        steps = {
            {"list: the row, stopped", StoppedRow, "quit-before.png"},
            {"progress window: opens over the main window", OpenProgress, "quit-progress.png"},
            {"progress window: its close button", CloseProgress, nullptr, "progress-"},
            {"list: the main window after the progress window", AfterProgress, "quit-after.png", "main", "progress-"},
            {"list: the download runs", StartRow, nullptr},
            {"close: the main window asks before stopping a running download", CloseAsksFirst, "quit-question.png"},
            {"close: Cancel keeps the download running", CancelKeepsRunning, nullptr},
            {"progress window: opens again", OpenProgress, nullptr},
            {"progress window: Ctrl+Q", CtrlQ, nullptr, "progress-"},
            {"quit: the main window's question, answered Quit", QuitConfirmed, nullptr},
        };
    } else if (tray) {
        auto const& address = args[1];
        words.insert(words.end(), {address, "--queue", "--silent"});
        step_context = "window.__name = " + quoted(address.substr(address.rfind('/') + 1)) + ";\n";
        steps = {
            {"list: the row, stopped", StoppedRow, nullptr},
            {"list: the download runs", StartRow, nullptr},
            {.name = "tray: Ctrl+Q hides the main window and says once that Zorv goes on in the tray",
             .body = CtrlQInMain,
             .screenshot = nullptr,
             .check = hidden_with_one_note},
            {.name = "tray: Show Zorv brings it back",
             .body = "return true;",
             .screenshot = "tray-shown.png",
             .prepare = tray_show,
             .check = shown_again},
            {.name = "tray: Ctrl+Q hides it again", .body = CtrlQInMain, .screenshot = nullptr, .check = hidden_again},
            {.name = "tray: Exit Zorv with a download running asks first, in front",
             .body = ExitAsksFirst,
             .screenshot = "tray-exit-question.png",
             .prepare = tray_exit,
             .check = asked_in_front},
            {"tray: Cancel keeps the download running", CancelKeepsRunning, nullptr},
            {.name = "tray: Exit Zorv again, answered Quit",
             .body = QuitConfirmed,
             .screenshot = nullptr,
             .prepare = tray_exit},
        };
    } else if (cascade) {
        auto const& pattern = args[1];
        for (std::size_t n = 1; n <= CascadeCount; ++n) {
            auto address = pattern;
            address.replace(address.find('*'), 1, std::to_string(n));
            words.push_back(address);
        }
        step_context = "window.__folder = " + quoted(args[2]) + ";\n";
        steps = {
            {.name = "cascade: ten addresses open ten file windows, each a step on, all inside the work area",
             .body = "return true;",
             .screenshot = "cascade.png",
             .check = ten_cascaded},
            {"cascade: one of them starts its download", StartOneOfThem, nullptr, "fileinfo-"},
            {.name = "cascade: its completion window stays behind the nine that ask",
             .body = "return true;",
             .screenshot = "cascade-complete-behind.png",
             .check = report_behind_questions},
        };
    } else if (later) {
        auto const& address = args[1];
        step_context = "window.__address = " + quoted(address) +
                       ";\nwindow.__name = " + quoted(address.substr(address.rfind('/') + 1)) +
                       ";\nwindow.__folder = " + quoted(args[2]) + ";\nwindow.__size = \"1.00 MB\";\n";
        steps = {
            {"later: the address is typed in the Add URL dialog", AddAddress, nullptr},
            {"later: the file window names the file and takes the folder", FillFileInfo, "later-file-info.png",
             "fileinfo-"},
            {"later: Download Later", LaterFromFileInfo, nullptr, "fileinfo-"},
            {"later: the row says the size the file window knew", LaterRowSized, "later-row.png", "main", "fileinfo-"},
        };
    } else if (site) {
        // The page's plain video of 3 MiB, whose size yt-dlp's answer leaves out.
        step_context = "window.__address = " + quoted(args[1]) + ";\nwindow.__ytdlp = " + quoted(args[2]) +
                       ";\nwindow.__name = \"A page with a video.mp4\";\nwindow.__folder = " + quoted(args[3]) +
                       ";\nwindow.__size = \"3.00 MB\";\n";
        steps = {
            {"site: the installed yt-dlp", InstalledYtdlp, nullptr},
            {"site: the page's address is typed in the Add URL dialog", AddAddress, nullptr},
            {"site: the file window names the video after the page", FillFileInfo, nullptr, "fileinfo-"},
            {"site: the file window knows the video's size", ProbedSize, "site-file-info.png", "fileinfo-"},
            {"site: Download Later", LaterFromFileInfo, nullptr, "fileinfo-"},
            {"site: the row says the size the file window knew", LaterRowSized, "site-row.png", "main", "fileinfo-"},
        };
    } else if (looks) {
        steps = {
            {"looks: every column of the list fits the default window", ColumnsFit, "looks-main.png"},
        };
        // The main window in each of the ten languages, a screenshot each.
        static std::vector<std::string> texts;
        for (char const* code : {"en", "hi", "ne", "es", "fr", "de", "pt", "ru", "zh", "ja"}) {
            texts.push_back(std::string{"looks: the toolbar in "} + code + " keeps its labels on one line or two");
            texts.push_back("window.__language = \"" + std::string{code} + "\";\n" + ToolbarInLanguage);
            texts.push_back(std::string{"looks-main-"} + code + ".png");
        }
        for (std::size_t i = 0; i < texts.size(); i += 3) {
            steps.push_back({texts[i].c_str(), texts[i + 1].c_str(), texts[i + 2].c_str()});
        }
        static std::string const back = std::string{"window.__language = \"en\";\n"} + ToolbarInLanguage;
        steps.push_back({"looks: back in English", back.c_str(), nullptr});
        steps.push_back({.name = "looks: the pointer goes to rest on the Scheduler button",
                         .body = ToolbarButtonPlace,
                         .screenshot = nullptr,
                         .check = rest_pointer_there});
        steps.push_back({"looks: the button's tip shows under the resting pointer", TipShown, "looks-tooltip.png"});
        steps.push_back({.name = "looks: the dialog it opens under the resting pointer keeps its title in sight",
                         .body = OpenUnderThePointer,
                         .screenshot = "looks-scheduler-tooltip.png",
                         .check = title_uncovered});
        steps.push_back({"looks: the scheduler closes", CloseScheduler, nullptr});
        static std::string const dark_en =
            std::string{"window.__theme = \"dark\"; window.__language = \"en\";\n"} + SchedulerStill;
        static std::string const light_fr =
            std::string{"window.__theme = \"light\"; window.__language = \"fr\";\n"} + SchedulerStill;
        steps.push_back({"looks: the scheduler in the dark theme stays still when its start is ticked", dark_en.c_str(),
                         "looks-scheduler-dark.png"});
        steps.push_back({"looks: so does the light one in French", light_fr.c_str(), "looks-scheduler-fr.png"});
    } else if (batch) {
        step_context = "window.__address = " + quoted(args[1]) + ";\nwindow.__folder = " + quoted(args[2]) + ";\n";
        steps = {
            {"batch: a pattern of 20 addresses goes to a link list", BatchPattern, nullptr},
            {"link list: the 20 addresses are listed and ticked", LinksListed, "links.png", "links-"},
            {"link list: Download", LinksDownload, nullptr, "links-"},
            {"list: the 20 downloads are added into the folder", BatchAdded, nullptr},
            {"list: the 20 downloads complete", BatchCompletes, "batch-completed.png"},
        };
    } else if (list) {
        auto const& single = args[3];
        step_context = "window.__address = " + quoted(args[1]) + ";\nwindow.__folder = " + quoted(args[2]) +
                       ";\nwindow.__single = " + quoted(single) +
                       ";\nwindow.__name = " + quoted(single.substr(single.rfind('/') + 1)) + ";\n";
        static std::string const add_single = "window.__address = window.__single;\n" + std::string{AddAddress};
        steps = {
            {"batch: a pattern of 200 addresses goes to a link list", ListPattern, nullptr},
            {"link list: the 200 addresses are listed and ticked", ListListed, "list-links.png", "links-"},
            {"link list: Download", LinksDownload, nullptr, "links-"},
            {.name = "list: the 200 downloads complete", .body = ListCompletes, .screenshot = nullptr, .repeats = 4},
            {"list: every row shows it, in the chosen folder", ListCompleted, "list-end.png"},
            {"list: the program still answers", StillAnswers, nullptr},
            {"question: a single address is added", add_single.c_str(), nullptr},
            {"question: its file window takes the folder", FillFileInfo, nullptr, "fileinfo-"},
            {"question: Start Download", StartFromFileInfo, nullptr, "fileinfo-"},
            {.name = "question: its completion window opens over the main window",
             .body = SingleCompletes,
             .screenshot = nullptr,
             .window = "complete-"},
            {.name = "question: the delete question comes in front of it with the focus",
             .body = DeleteAsks,
             .screenshot = "list-question.png",
             .prepare = centre_completion_window,
             .check = question_in_front},
            {"question: Cancel", DeleteCancelled, nullptr},
        };
    } else if (again) {
        auto const& address = args[1];
        auto const name = address.substr(address.rfind('/') + 1);
        again_file = args[2] + "/" + name;
        static std::string const light_edge = std::string{"window.__theme = \"light\";\n"} + PageToItsEdge;
        static std::string const dark_edge = std::string{"window.__theme = \"dark\";\n"} + PageToItsEdge;
        static std::string const dark_theme = std::string{"window.__theme = \"dark\";\n"} + ThemeTo;
        static std::string const light_theme = std::string{"window.__theme = \"light\";\n"} + ThemeTo;
        step_context = "window.__address = " + quoted(address) + ";\nwindow.__name = " + quoted(name) +
                       ";\nwindow.__folder = " + quoted(args[2]) + ";\n";
        steps = {
            {"again: the address is typed in the Add URL dialog", AddAddress, nullptr},
            {"again: the file window takes the folder", FillFileInfo, nullptr, "fileinfo-"},
            {"again: Start Download", StartFromFileInfo, nullptr, "fileinfo-"},
            {"again: it completes", RowCompletes, "again-first.png", "main", "fileinfo-"},
            {.name = "again: its file is deleted and the address added again",
             .body = AddAddress,
             .screenshot = nullptr,
             .prepare = delete_finished_file},
            {.name = "again: the file window says the address is listed and picks a numbered name",
             .body = AgainNotice,
             .screenshot = "again-file-info.png",
             .window = "fileinfo-",
             .check = rename_picked},
            {.name = "again: the file window's page reaches its bottom edge",
             .body = light_edge.c_str(),
             .screenshot = nullptr,
             .window = "fileinfo-",
             .check = page_to_its_edge},
            {"again: the dark theme", dark_theme.c_str(), nullptr},
            {.name = "again: in the dark theme too",
             .body = dark_edge.c_str(),
             .screenshot = "again-file-info-dark.png",
             .window = "fileinfo-",
             .check = page_to_its_edge},
            {"again: the light theme", light_theme.c_str(), nullptr},
            {"again: the file window takes the folder", FillFileInfo, nullptr, "fileinfo-"},
            {"again: Start Download", StartFromFileInfo, nullptr, "fileinfo-"},
            {.name = "again: both rows stay, the new one completed in the same name",
             .body = AgainListed,
             .screenshot = "again-list.png",
             .gone = "fileinfo-"},
        };
    } else if (outage) {
        outage_server = static_cast<pid_t>(std::stol(args[2]));
        static std::string const english =
            R"(window.__outage = { row: /^Refused · in \d+ s$/, refused: "Connection refused (127.0.0.1, port ",
              line: /^Connection refused \(127\.0\.0\.1, port \d+\) · next try in \d+ s$/, none: "0 of 8 connections",
              details: "Details", retrying: /^Retrying in \d+ s: Connection refused \(127\.0\.0\.1, port \d+\)$/,
              waiting: "Waiting" };
)";
        static std::string const french =
            R"(window.__outage = { row: /^Refusée · dans \d+ s$/, refused: "Connexion refusée (127.0.0.1, port ",
              line: /^Connexion refusée \(127\.0\.0\.1, port \d+\) · prochain essai dans \d+ s$/, none: "0 connexion sur 8",
              details: "Détails", retrying: /^Nouvel essai dans \d+ s : Connexion refusée \(127\.0\.0\.1, port \d+\)$/,
              waiting: "En attente" };
)";
        // Added from the command line as a second start would add it: at once, and started.
        words.insert(words.end(), {args[1], "--dir", args[3], "--silent"});
        static std::string const row_en = english + OutageRow;
        static std::string const progress_en = english + OutageProgress;
        static std::string const row_fr = french + OutageRow;
        static std::string const progress_fr = french + OutageProgress;
        steps = {
            {"outage: a download runs on several connections", OutageStart, nullptr},
            {.name = "outage: its server goes away; the row says why in few words and counts down",
             .body = row_en.c_str(),
             .screenshot = "outage-main-en.png",
             .prepare = kill_outage_server},
            {.name = "outage: the progress window counts the same in its line and its connections, 0 connected",
             .body = progress_en.c_str(),
             .screenshot = "outage-progress-en.png",
             .window = "progress-",
             .prepare = lower_progress_window,
             .check = progress_on_screen},
            {"outage: the language becomes French", OutageFrench, nullptr},
            {"outage: the row in French", row_fr.c_str(), "outage-main-fr.png"},
            {.name = "outage: the progress window in French",
             .body = progress_fr.c_str(),
             .screenshot = "outage-progress-fr.png",
             .window = "progress-",
             .check = progress_on_screen},
        };
    } else if (player) {
        auto const& movie = args[1];
        step_context = "window.__address = " + quoted(movie) +
                       ";\nwindow.__name = " + quoted(movie.substr(movie.rfind('/') + 1)) +
                       ";\nwindow.__subtitled = " + quoted(args[2]) + ";\nwindow.__stall = " + quoted(args[3]) +
                       ";\nwindow.__folder = " + quoted(args[4]) + ";\n" + PlayerHelpers;
        static std::string const add_subtitled = std::string{SubtitledNames} + AddAddress;
        static std::string const fill_subtitled = std::string{SubtitledNames} + FillFileInfo;
        static std::string const start_subtitled = std::string{SubtitledNames} + StartFromFileInfo;
        static std::string const add_stall = std::string{StallNames} + AddAddress;
        static std::string const fill_stall = std::string{StallNames} + FillFileInfo;
        static std::string const start_stall = std::string{StallNames} + StartFromFileInfo;
        steps = {
            {"player: an MP4 with its index last is added", AddAddress, nullptr},
            {"player: the file window takes the folder", FillFileInfo, nullptr, "fileinfo-"},
            {"player: Start Download", StartFromFileInfo, nullptr, "fileinfo-"},
            {"player: played from the progress window while it downloads", PlayFromProgress, nullptr, "progress-"},
            {.name = "player: its window comes to the front with the focus; the loopback address plays past 1 s",
             .body = MoviePlays,
             .screenshot = nullptr,
             .window = "player-",
             .check = player_has_focus},
            {"player: playback goes on while the download runs", MovieKeepsTime, nullptr, "player-"},
            {"player: a seek into the missing part plays on", MovieSeeks, "player-movie.png", "player-"},
            {"player: Escape closes its window", EscapeClosesPlayer, nullptr, "player-"},
            {"player: a clip served slower than it plays is added", add_stall.c_str(), nullptr, "main", "player-"},
            {"player: its file window takes the folder", fill_stall.c_str(), nullptr, "fileinfo-"},
            {"player: its Start Download", start_stall.c_str(), nullptr, "fileinfo-"},
            {"player: it is played while it downloads", PlayStall, nullptr, "main", "fileinfo-"},
            {"player: a completion during a stall plays on", StallResumes, "player-stall.png", "player-"},
            {"player: Escape closes the clip's window", EscapeClosesPlayer, nullptr, "player-"},
            {"player: a Matroska file with a subtitle is added", add_subtitled.c_str(), nullptr, "main", "player-"},
            {"player: its file window takes the folder", fill_subtitled.c_str(), nullptr, "fileinfo-"},
            {"player: its Start Download", start_subtitled.c_str(), nullptr, "fileinfo-"},
            {"player: once downloaded it is played", PlaySubtitled, nullptr, "main", "fileinfo-"},
            {"player: the remux plays it with its subtitle shown", SubtitledPlays, "player-subtitled.png", "player-"},
        };
    } else {
        steps = {{"after a restart: the option and the queue are stored", AfterRestart, "after-restart.png"}};
    }

    // The tray phase's desktop: a tray host's watcher name on the bus, and a notification server.
    std::optional<zorv::test::FakeNotificationServer> server;
    guint watcher = 0;
    if (tray) {
        server.emplace(false);
        if (!server->owned()) {
            std::printf("FAIL: the notification server did not get its name\n");
            return 1;
        }
        notes_server = &*server;
        watcher = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    bool passed = false;
    std::atomic<bool> ended{false};
    std::thread driver([&] {
        if (list) watch_download_windows();
        if (player) watch_player_size();
        passed = run_steps(steps, shots);
        if (list) {
            // Only the single download's own windows: none for the list's 200.
            auto const most = most_download_windows.load();
            std::printf("note: at most %zu download windows were open at once\n", most);
            if (most > 2) {
                std::printf("FAIL: %zu download windows were open at once\n", most);
                passed = false;
            }
        }
        if ((quit || tray) && passed) {
            // The program quits by itself now; only a program that does not gets the signal.
            if (zorv::test::eventually([&] { return ended.load(); }, StepLimit)) return;
            std::printf("FAIL: the program did not quit by itself\n");
            passed = false;
        }
        // The program ends as it does on a stop signal, through its orderly exit.
        ::kill(::getpid(), SIGTERM);
    });
    std::vector<char*> pointers;
    for (auto& word : words) pointers.push_back(word.data());
    int const code = zorv_lib::run(std::span<char* const>(pointers.data(), pointers.size()));
    ended.store(true);
    driver.join();
    if (watcher != 0) g_bus_unown_name(watcher);
    notes_server = nullptr;
    if (code != 0) std::printf("FAIL: the program ended with %d\n", code);
    return passed && code == 0 ? 0 : 1;
}

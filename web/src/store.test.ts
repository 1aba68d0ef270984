import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { replaceTransport } from "./backend/backend";
import type { Transport } from "./backend/transport";
import { optionsTab, runMenuAction } from "./main/actions";
import { setUiPrefs } from "./lib/settings";
import { getState, resetStore, store, type ModalOf } from "./store";
import { settingsWith } from "./lib/testRecords";

function fakeTransport(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const transport: Transport = {
    label: "main",
    call: async (command, args) => {
      calls.push({ command, args });
      const body = answers[command];
      if (!body) throw `no ${command}`;
      return body(args);
    },
    callBytes: async () => null,
    listen: async () => () => undefined,
    emit: async () => undefined,
    windowOp: async () => null,
  };
  replaceTransport(transport);
  return calls;
}

beforeEach(() => {
  resetStore();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe("notices", () => {
  it("keeps the newest five; errors stay 8 s, others 5 s", () => {
    for (let i = 1; i <= 6; i += 1) store.toast(`n${i}`, i === 6 ? "error" : "info");
    expect(getState().toasts.map((t) => t.message)).toEqual(["n2", "n3", "n4", "n5", "n6"]);
    vi.advanceTimersByTime(5000);
    expect(getState().toasts.map((t) => t.message)).toEqual(["n6"]);
    vi.advanceTimersByTime(3000);
    expect(getState().toasts).toEqual([]);
  });
});

describe("interface preferences", () => {
  it("three changes within 400 ms send one patch holding all of them", async () => {
    const calls = fakeTransport({ patch_settings: (a) => ({ ui: (a.patch as { ui: unknown }).ui }) });
    store.setSettings(settingsWith({ ui: { keep: 1 } }));
    setUiPrefs({ a: 1 });
    vi.advanceTimersByTime(300);
    setUiPrefs({ b: 2 });
    vi.advanceTimersByTime(300);
    setUiPrefs({ a: 3 });
    expect(getState().settings?.ui).toEqual({ keep: 1, a: 3, b: 2 });
    vi.advanceTimersByTime(399);
    expect(calls).toEqual([]);
    vi.advanceTimersByTime(1);
    await vi.runAllTimersAsync();
    expect(calls).toEqual([{ command: "patch_settings", args: { patch: { ui: { keep: 1, a: 3, b: 2 } } } }]);
  });

  it("does nothing before the settings are loaded", () => {
    const calls = fakeTransport();
    setUiPrefs({ a: 1 });
    vi.advanceTimersByTime(1000);
    expect(calls).toEqual([]);
    expect(getState().settings).toBeNull();
  });
});

describe("menu actions", () => {
  it.each([
    ["site-logins", "logins"],
    ["file-types", "filetypes"],
    ["categories", "saveto"],
    ["nonsense", "general"],
    [undefined, undefined],
  ])("options tab for %j is %j", (arg, tab) => expect(optionsTab(arg)).toBe(tab));

  it.each([
    ["options:site-logins", { kind: "options", tab: "logins" }],
    ["options", { kind: "options", tab: undefined }],
    [{ action: "add-url" }, { kind: "addUrl" }],
  ])("%j opens %j", (payload, modal) => {
    runMenuAction(payload);
    expect(getState().modals).toEqual([{ ...modal, uid: expect.any(Number) }]);
  });

  it.each([
    ["start-queue", "start_queue", "main"],
    ["start-queue:a:b", "start_queue", "a:b"],
    ["stop-queue:sync", "stop_queue", "sync"],
  ])("%s calls %s on queue %s", async (payload, command, id) => {
    const calls = fakeTransport({ start_queue: () => null, stop_queue: () => null });
    runMenuAction(payload);
    await vi.runAllTimersAsync();
    expect(calls).toEqual([{ command, args: { id } }]);
  });

  it("confirm-quit asks once, and only its OK quits for real", async () => {
    const calls = fakeTransport({ quit_app: () => null });
    runMenuAction({ action: "confirm-quit:3" });
    runMenuAction({ action: "confirm-quit:3" });
    expect(getState().modals).toHaveLength(1);
    const question = getState().modals[0] as ModalOf<"confirm">;
    expect(question.message).toBe("3 downloads are running. Quit Zorv and stop them? They can be resumed later.");
    expect(calls).toEqual([]);
    void question.onOk?.();
    await vi.runAllTimersAsync();
    expect(calls).toEqual([{ command: "quit_app", args: { confirmed: true } }]);
    runMenuAction("quit");
    await vi.runAllTimersAsync();
    expect(calls.at(-1)).toEqual({ command: "quit_app", args: {} });
  });

  it("an unknown name changes nothing", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    runMenuAction("frobnicate");
    expect(warn).toHaveBeenCalledWith("unknown menu action", "frobnicate");
    expect(getState().modals).toEqual([]);
  });
});

describe("delete", () => {
  it.each([
    ["confirmation on", { confirmDelete: true }, true],
    ["settings not loaded", null, true],
    ["confirmation off", { confirmDelete: false }, false],
  ] as const)("%s", async (_what, settings, dialog) => {
    const calls = fakeTransport({ delete_downloads: () => null });
    store.setSettings(settings ? settingsWith(settings) : null);
    store.setDownloads([{ id: 1 } as never, { id: 2 } as never]);
    store.select([2, 7]);
    runMenuAction("delete");
    await vi.runAllTimersAsync();
    expect(getState().modals.length).toBe(dialog ? 1 : 0);
    expect(calls).toEqual(dialog ? [] : [{ command: "delete_downloads", args: { ids: [2], deleteFiles: false } }]);
  });
});

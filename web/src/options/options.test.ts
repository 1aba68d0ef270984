import { describe, expect, it } from "vitest";
import { browserWith, connectedWith, integrationWith, proxyServer, proxyWith, settingsWith } from "../lib/testRecords";
import type { Settings } from "../types";
import { changeSet, isEmpty, layOver } from "./changes";
import { DEFAULT_EXTENSIONS, EXTENSION_LIST, LINE_LIST, listOf, shownText, type ListKind } from "./lists";
import {
  afterDelete,
  browserState,
  categoryFolder,
  firstPane,
  hiddenRoad,
  missingHost,
  presetOf,
  setupRows,
  themeMove,
  type IntegrationStatus,
} from "./rules";

describe("change set", () => {
  const baseline: Settings = settingsWith({
    speedLimitEnabled: false,
    confirmDelete: true,
    proxy: proxyWith({ mode: "system", http: null }),
    ui: { statsPrompt: "ask", columns: [1, 2], feedbackPrompt: 5 },
  });

  it("holds nothing when nothing changed, even with keys written in another order", () => {
    const edited = JSON.parse(JSON.stringify(baseline)) as Settings;
    expect(isEmpty(changeSet(edited, baseline))).toBe(true);
  });

  it("compares nested records whole and collects ui members apart", () => {
    const edited: Settings = {
      ...baseline,
      proxy: proxyWith({ mode: "system", http: proxyServer("p", 8080) }),
      ui: { ...baseline.ui, statsPrompt: "on", fresh: true },
    };
    const c = changeSet(edited, baseline);
    expect(c.keys).toEqual({ proxy: edited.proxy });
    expect(c.ui).toEqual({ statsPrompt: "on", fresh: true });
  });

  it("lays changes over newer settings and keeps their other keys and ui members", () => {
    const edited: Settings = { ...baseline, confirmDelete: false, ui: { ...baseline.ui, statsPrompt: "off" } };
    // Meanwhile the limiter was switched on from the status bar and a column width moved.
    const newest: Settings = { ...baseline, speedLimitEnabled: true, ui: { ...baseline.ui, columns: [3, 4] } };
    const out = layOver(newest, changeSet(edited, baseline));
    expect(out.speedLimitEnabled).toBe(true);
    expect(out.confirmDelete).toBe(false);
    expect(out.ui).toEqual({ statsPrompt: "off", columns: [3, 4], feedbackPrompt: 5 });
  });

  it("leaves ui alone when no ui member changed", () => {
    const newest: Settings = { ...baseline, ui: { other: 1 } };
    const out = layOver(newest, changeSet({ ...baseline, confirmDelete: false }, baseline));
    expect(out.ui).toEqual({ other: 1 });
  });
});

describe("text lists", () => {
  interface Case {
    what: string;
    kind: ListKind;
    before: string[];
    typed: string;
    list: string[];
    shown: string;
  }
  const cases: Case[] = [
    {
      what: "an upper-case extension with a dot",
      kind: EXTENSION_LIST,
      before: ["7z"],
      typed: "7z .ZIP",
      list: ["7z", "zip"],
      shown: "7z zip",
    },
    {
      what: "a dot starting a new extension",
      kind: EXTENSION_LIST,
      before: ["zip"],
      typed: "zip .",
      list: ["zip"],
      shown: "zip",
    },
    { what: "a trailing space", kind: EXTENSION_LIST, before: ["zip"], typed: "zip ", list: ["zip"], shown: "zip " },
    { what: "a trailing comma", kind: EXTENSION_LIST, before: ["zip"], typed: "zip,", list: ["zip"], shown: "zip," },
    { what: "only one leading dot goes", kind: EXTENSION_LIST, before: [], typed: "..gz", list: [".gz"], shown: ".gz" },
    {
      what: "sites keep their case and spacing",
      kind: LINE_LIST,
      before: [],
      typed: "A.example\n  *.Test  \n",
      list: ["A.example", "*.Test"],
      shown: "A.example\n  *.Test  \n",
    },
  ];
  it.each(cases)("$what", ({ kind, typed, list, shown }) => {
    const got = listOf(typed, kind);
    expect(got).toEqual(list);
    expect(shownText(typed, got, kind)).toBe(shown);
  });

  it("rewrites the box when the list changes from outside", () => {
    expect(shownText("zip ", [...DEFAULT_EXTENSIONS], EXTENSION_LIST)).toBe(DEFAULT_EXTENSIONS.join(" "));
    expect(DEFAULT_EXTENSIONS).toHaveLength(45);
  });
});

describe("pane rules", () => {
  it.each([
    [undefined, null, "general"],
    [undefined, "speed", "speed"],
    [undefined, "nonsense", "general"],
    ["browser", "speed", "browser"],
    ["nonsense", "speed", "general"],
  ])("asked %s with %s stored opens %s", (asked, stored, pane) => expect(firstPane(asked, stored)).toBe(pane));

  it.each([
    [4, "ArrowRight", 5],
    [0, "ArrowLeft", 0],
    [1, "ArrowDown", 4],
    [7, "ArrowDown", 8],
    [8, "ArrowDown", 8],
    [2, "ArrowUp", 0],
    [5, "Home", 0],
    [0, "End", 8],
    [3, "a", null],
  ])("from card %s, %s goes to %s of nine", (from, key, to) => expect(themeMove(from, key, 9)).toBe(to));

  it.each([
    ["/usr/bin/clamscan", '--no-summary "[File]"', "clamav"],
    ["  /USR/bin/ClamScan ", ' --no-summary "[File]" ', "clamav"],
    ["/usr/bin/clamscan", '--no-summary  "[File]"', "custom"],
    ["/usr/bin/clamscan", "--no-summary [File]", "custom"],
    ["/opt/other", '--no-summary "[File]"', "custom"],
  ])("%j %j is %s", (program, args, preset) => expect(presetOf(program, args)).toBe(preset));

  it.each([
    ["/home/u/Downloads", "/home/u/Downloads/New"],
    ["/home/u/Downloads/", "/home/u/Downloads/New"],
    ["C:\\Users\\u\\Downloads", "C:\\Users\\u\\Downloads\\New"],
    ["C:\\Users\\u\\", "C:\\Users\\u\\New"],
    ["C:\\mixed/style", "C:\\mixed/style/New"],
    ["", "New"],
  ])("a category under %j lands in %j", (dir, folder) => expect(categoryFolder(dir, "New")).toBe(folder));

  it("deleting selects the one before, or the new first", () => {
    expect([afterDelete(0), afterDelete(1), afterDelete(4)]).toEqual([0, 0, 3]);
  });

  it("finds the way to a folder whose path a folder picker hides", () => {
    const rows: [string, ReturnType<typeof hiddenRoad>][] = [
      [
        "/home/u/.local/share/zorv/extension/chromium",
        { from: "/home/u", steps: [".local", "share", "zorv", "extension", "chromium"] },
      ],
      ["/opt/zorv/extension/chromium", null],
      ["/home/u/./x/../zorv.d/chromium", null], // dots that name no hidden folder
      ["/.hidden/chromium/", { from: "/", steps: [".hidden", "chromium"] }],
    ];
    for (const [folder, road] of rows) expect([folder, hiddenRoad(folder)]).toEqual([folder, road]);
  });

  it("each installed browser gets a row, whose state is its own", () => {
    const status: IntegrationStatus = integrationWith({
      connected: [connectedWith({ browser: "firefox" })],
      browsers: [
        browserWith({
          id: "chrome",
          name: "Google Chrome",
          detected: false,
          present: false,
          registered: true,
          extensionInstalled: true,
          extensionEnabled: true,
        }),
        browserWith({
          id: "chromium",
          name: "Chromium",
          detected: true,
          present: true,
          registered: true,
          extensionInstalled: true,
          extensionEnabled: false,
        }),
        browserWith({
          id: "brave",
          name: "Brave",
          present: true,
          registered: true,
          extensionInstalled: true,
          extensionEnabled: true,
        }),
        browserWith({ id: "edge", name: "Microsoft Edge", present: true, registered: true }),
        browserWith({
          id: "vivaldi",
          name: "Vivaldi",
          present: true,
          registered: false,
          extensionInstalled: true,
          extensionEnabled: true,
        }),
        browserWith({ id: "firefox", name: "Firefox", detected: true, present: true, registered: false }),
      ],
    });
    const rows = setupRows(status);
    expect(rows.map((r) => [r.id, browserState(status, r)])).toEqual([
      ["chromium", "off"],
      ["brave", "added"],
      ["edge", "none"],
      // Without its host manifest the extension cannot reach Zorv, whatever the profile says.
      ["vivaldi", "unregistered"],
      // Connected says it all, even while the manifest is being rewritten.
      ["firefox", "connected"],
    ]);
    expect(rows.find((r) => r.id === "firefox")?.firefox).toBe(true);
    expect(setupRows(integrationWith())).toEqual([]);
  });

  it("a missing host is built again where the program was built, else installed again", () => {
    const host = "/src/build/release/zorv-host";
    const command = "cmake --build /src/build/release --target zorv-host";
    expect(missingHost(integrationWith({ hostExists: true, hostPath: host, hostBuildCommand: command }))).toBe(null);
    expect(missingHost(integrationWith({ hostExists: false, hostPath: host, hostBuildCommand: command }))).toEqual({
      text: "The helper program ({path}) has not been built. Build it with `{command}`, then open this pane again.",
      args: { path: host, command },
    });
    expect(missingHost(integrationWith({ hostExists: false, hostPath: "/usr/libexec/zorv/zorv-host" }))).toEqual({
      text: "The helper program ({path}) is missing. Reinstall Zorv.",
      args: { path: "/usr/libexec/zorv/zorv-host" },
    });
  });
});

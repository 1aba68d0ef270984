import { describe, expect, it, vi } from "vitest";
import type { DownloadInfo, Queue } from "../types";
import { mergeChanges, type Rows } from "./merge";
import { makeRow } from "./testRows";
import { queueWith } from "./testRecords";
import {
  clickSelect,
  computeView,
  COLUMNS,
  defaultColumns,
  fitColumns,
  keySelect,
  nextSort,
  normalizeColumns,
  type NavKey,
  type Sort,
} from "./view";

const queues: Queue[] = [
  queueWith({ id: "main", name: "Main download queue", running: false }),
  queueWith({ id: "b", name: "Another", running: true }),
];

function rowsOf(list: DownloadInfo[]): Rows {
  return Object.fromEntries(list.map((r) => [r.id, r]));
}

function view(list: DownloadInfo[], sort: Sort | null, node = "all", search = ""): number[] {
  return computeView({ downloads: rowsOf(list), node, search, sort, queues }, null).ids;
}

describe("sorting", () => {
  const list = [
    makeRow(1, { size: 500, eta: 10, fileName: "b.zip" }),
    makeRow(2, { size: null, eta: null, fileName: "A.zip" }),
    makeRow(3, { size: 500, eta: 5, fileName: "c.zip" }),
    makeRow(4, { size: 100, eta: null, fileName: "a.zip" }),
  ];
  it.each<[Sort | null, number[]]>([
    [null, [1, 2, 3, 4]],
    [{ col: "size", dir: "asc" }, [2, 4, 1, 3]],
    [{ col: "size", dir: "desc" }, [1, 3, 4, 2]],
    [{ col: "timeLeft", dir: "asc" }, [3, 1, 2, 4]],
    [{ col: "name", dir: "asc" }, [2, 4, 1, 3]],
  ])("%j", (sort, ids) => expect(view(list, sort)).toEqual(ids));

  it("status ascending: downloading first with the most advanced first, completed last", () => {
    const l = [
      makeRow(1, { status: "completed" }),
      makeRow(2, { status: "downloading", downloaded: 100 }),
      makeRow(3, { status: "queued" }),
      makeRow(4, { status: "downloading", downloaded: 900 }),
      makeRow(5, { status: "failed" }),
    ];
    expect(view(l, { col: "status", dir: "asc" })).toEqual([4, 2, 3, 5, 1]);
  });

  it("sorts by queue name", () => {
    const l = [makeRow(1, { queueId: "main" }), makeRow(2, { queueId: "b" }), makeRow(3)];
    expect(view(l, { col: "queue", dir: "asc" })).toEqual([3, 2, 1]);
  });

  it.each<[Sort | null, ColumnIdLike, Sort | null]>([
    [null, "size", { col: "size", dir: "asc" }],
    [{ col: "size", dir: "asc" }, "size", { col: "size", dir: "desc" }],
    [{ col: "size", dir: "desc" }, "size", null],
    [{ col: "name", dir: "desc" }, "size", { col: "size", dir: "asc" }],
  ])("a header click on %j, column %s, gives %j", (cur, col, next) => expect(nextSort(cur, col)).toEqual(next));
});
type ColumnIdLike = Parameters<typeof nextSort>[1];

describe("filtering", () => {
  const list = [
    makeRow(1, { status: "completed", category: "music", fileName: "Song.mp3" }),
    makeRow(2, { queueId: "main", description: "Holiday PHOTOS" }),
    makeRow(3, { url: "https://mirror.org/x" }),
  ];
  it.each([
    ["all", "", [1, 2, 3]],
    ["unfinished", "", [2, 3]],
    ["finished", "", [1]],
    ["queues", "", [2]],
    ["queue:main", "", [2]],
    ["cat:music", "", [1]],
    ["something", "", [1, 2, 3]],
    ["all", "  SONG ", [1]],
    ["all", "photos", [2]],
    ["all", "mirror", [3]],
    ["unfinished", "song", []],
  ])("node %s, search %j", (node, search, ids) => expect(view(list, null, node, search)).toEqual(ids));
});

describe("view reuse", () => {
  const base = [
    makeRow(1, { status: "downloading", downloaded: 10 }),
    makeRow(2, { status: "downloading", downloaded: 20 }),
  ];

  it("a progress tick reuses the order when not sorted by a column it feeds", () => {
    const first = computeView(
      { downloads: rowsOf(base), node: "all", search: "", sort: { col: "name", dir: "asc" }, queues },
      null,
    );
    const tick = rowsOf([{ ...base[0]!, downloaded: 11, speed: 5 }, base[1]!]);
    const next = computeView(
      { downloads: tick, node: "all", search: "", sort: { col: "name", dir: "asc" }, queues },
      first,
    );
    expect(next.ids).toBe(first.ids);
  });

  it("a tick that changes the sort key re-sorts", () => {
    const sort: Sort = { col: "size", dir: "asc" };
    const l = [makeRow(1, { size: 10 }), makeRow(2, { size: 20 })];
    const first = computeView({ downloads: rowsOf(l), node: "all", search: "", sort, queues }, null);
    const next = computeView(
      { downloads: rowsOf([{ ...l[0]!, size: 30 }, l[1]!]), node: "all", search: "", sort, queues },
      first,
    );
    expect(next.ids).toEqual([2, 1]);
  });

  it("a row leaving the node is dropped", () => {
    const first = computeView({ downloads: rowsOf(base), node: "unfinished", search: "", sort: null, queues }, null);
    const done = rowsOf([{ ...base[0]!, status: "completed" }, base[1]!]);
    expect(computeView({ downloads: done, node: "unfinished", search: "", sort: null, queues }, first).ids).toEqual([
      2,
    ]);
  });
});

describe("the view after merges", () => {
  // A small deterministic stream of what the core sends: progress, a status or category change, a
  // rename, a download added or removed.
  function* merges(seed: number): Generator<{ items: DownloadInfo[]; removed: number[] }> {
    let x = seed;
    const rnd = (n: number) => {
      x = (x * 1103515245 + 12345) % 2147483648;
      return x % n;
    };
    const statuses: DownloadInfo["status"][] = [
      "downloading",
      "connecting",
      "queued",
      "stopped",
      "failed",
      "completed",
      "processing",
    ];
    let rows = new Map<number, DownloadInfo>();
    for (let id = 1; id <= 40; id += 1) {
      rows.set(
        id,
        makeRow(id, {
          fileName: `n${rnd(15)}.bin`,
          status: statuses[rnd(7)]!,
          size: rnd(3) ? rnd(500) : null,
          queueId: rnd(2) ? "main" : null,
          category: rnd(2) ? "music" : "general",
        }),
      );
    }
    yield { items: [...rows.values()], removed: [] };
    let next = 41;
    for (let step = 0; step < 60; step += 1) {
      const items: DownloadInfo[] = [];
      const removed: number[] = [];
      const ids = [...rows.keys()];
      for (let k = 0; k < 1 + rnd(4); k += 1) {
        const id = ids[rnd(ids.length)]!;
        const r = rows.get(id)!;
        const change = rnd(6);
        const patch: Partial<DownloadInfo> =
          change === 0
            ? { status: statuses[rnd(7)]!, lastTryAt: rnd(3) ? rnd(1000) : null, saveDir: `/d${rnd(4)}` }
            : change === 1
              ? { fileName: `n${rnd(15)}.bin`, description: rnd(2) ? "photos" : "" }
              : change === 2
                ? { category: rnd(2) ? "music" : "general", queueId: rnd(2) ? "b" : null }
                : { downloaded: r.downloaded + rnd(50), speed: rnd(9) * 100, eta: rnd(3) ? rnd(99) : null };
        rows.set(id, { ...r, ...patch });
        items.push(rows.get(id)!);
      }
      if (rnd(4) === 0) {
        const r = makeRow(next++, { fileName: `n${rnd(15)}.bin`, status: statuses[rnd(7)]! });
        rows.set(r.id, r);
        items.push(r);
      }
      if (rnd(5) === 0) {
        const id = ids[rnd(ids.length)]!;
        rows = new Map([...rows].filter(([k]) => k !== id));
        removed.push(id);
      }
      yield { items: items.filter((r) => rows.get(r.id) === r), removed };
    }
  }

  const sorts: (Sort | null)[] = [
    null,
    ...COLUMNS.flatMap((c) => (["asc", "desc"] as const).map((dir) => ({ col: c.id, dir }))),
  ];
  const places = [
    ["all", ""],
    ["unfinished", ""],
    ["cat:music", "photos"],
    ["queue:main", "n1"],
  ] as const;
  it.each(sorts.map((sort) => [sort ? `${sort.col} ${sort.dir}` : "no sort", sort] as const))(
    "%s: patched after each merge as a fresh view, without reading every row",
    (_name, sort) => {
      for (const [node, search] of places) {
        let downloads: Rows = {};
        let view: ReturnType<typeof computeView> | null = null;
        let patched = 0;
        for (const change of merges(node.length * 31 + (sort?.col.length ?? 0) * 7 + (sort?.dir === "desc" ? 1 : 0))) {
          downloads = mergeChanges(downloads, [], change).downloads;
          const input = { downloads, node, search, sort, queues };
          const reads = [vi.spyOn(Object, "values"), vi.spyOn(Object, "keys"), vi.spyOn(Object, "entries")];
          const next = computeView(input, view);
          const walked = reads.some((r) => r.mock.calls.length > 0);
          for (const r of reads) r.mockRestore();
          if (view) {
            expect(walked, `${node} ${search}: merge ${patched + 1} walked the list`).toBe(false);
            patched += 1;
          }
          expect(next.ids, `${node} ${search}: merge ${patched}`).toEqual(computeView(input, null).ids);
          view = next;
        }
        expect(patched).toBe(60);
      }
    },
  );
});

describe("normalizeColumns", () => {
  it("takes a listed column once, floors widths at the minimum and appends the rest", () => {
    const cols = normalizeColumns([{ id: "size", width: 10 }, { id: "size" }, { id: "bogus", width: 99 }]);
    expect(cols[0]).toEqual({ id: "size", width: 50, visible: true });
    expect(cols.map((c) => c.id)).toEqual(["size", ...COLUMNS.map((c) => c.id).filter((id) => id !== "size")]);
    expect(cols.filter((c) => !c.visible).map((c) => c.id)).toEqual(["description", "saveTo"]);
  });

  it.each([[null], ["x"], [{}]])("a stored %j gives the defaults", (stored) => {
    expect(normalizeColumns(stored).map((c) => [c.id, c.width])).toEqual(COLUMNS.map((c) => [c.id, c.width]));
  });

  it("the name column stays visible", () => {
    expect(normalizeColumns([{ id: "name", visible: false, width: "wide" }])[0]).toEqual({
      id: "name",
      width: 300,
      visible: true,
    });
  });
});

describe("mouse selection", () => {
  const v = [10, 20, 30, 40];
  it.each([
    ["plain click", { selected: [10], anchor: 10 }, 30, "left", false, false, { selected: [30], anchor: 30 }],
    [
      "shift range downwards",
      { selected: [20], anchor: 20 },
      40,
      "left",
      true,
      false,
      { selected: [20, 30, 40], anchor: 20 },
    ],
    [
      "shift range upwards ends on the row",
      { selected: [40], anchor: 40 },
      20,
      "left",
      true,
      false,
      { selected: [40, 30, 20], anchor: 40 },
    ],
    [
      "ctrl+shift adds the range",
      { selected: [10], anchor: 30 },
      40,
      "left",
      true,
      true,
      { selected: [10, 30, 40], anchor: 30 },
    ],
    ["ctrl toggles in", { selected: [10], anchor: 10 }, 30, "left", false, true, { selected: [10, 30], anchor: 30 }],
    ["ctrl toggles out", { selected: [10, 30], anchor: 10 }, 10, "left", false, true, { selected: [30], anchor: 10 }],
    [
      "shift with an anchor outside the view",
      { selected: [99], anchor: 99 },
      30,
      "left",
      true,
      false,
      { selected: [30], anchor: 99 },
    ],
    [
      "right click on an unselected row",
      { selected: [10, 20], anchor: 10 },
      30,
      "right",
      false,
      false,
      { selected: [30], anchor: 30 },
    ],
    [
      "right click on a selected row",
      { selected: [10, 20], anchor: 10 },
      20,
      "right",
      false,
      false,
      { selected: [10, 20], anchor: 10 },
    ],
  ] as const)("%s", (_what, sel, id, button, shift, ctrl, after) => {
    expect(clickSelect(v, { selected: [...sel.selected], anchor: sel.anchor }, id, { button, shift, ctrl })).toEqual(
      after,
    );
  });
});

describe("keyboard selection", () => {
  const v = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10];
  it.each<[string, number[], number | null, NavKey, boolean, number[]]>([
    ["Down with nothing selected takes the first row", [], null, "ArrowDown", false, [1]],
    ["Up with nothing selected is clamped to the first row", [], null, "ArrowUp", false, [1]],
    ["Down moves from the last selected id", [3, 5], 3, "ArrowDown", false, [6]],
    ["Down at the end stays", [10], 10, "ArrowDown", false, [10]],
    ["Page Down moves a page less one row", [1], 1, "PageDown", false, [4]],
    ["Page Up is clamped", [2], 2, "PageUp", false, [1]],
    ["Home", [7], 7, "Home", false, [1]],
    ["End", [2], 2, "End", false, [10]],
    ["Shift+Down extends from the anchor, target last", [3], 3, "ArrowDown", true, [3, 4]],
    ["Shift+Home extends upwards", [5], 5, "Home", true, [5, 4, 3, 2, 1]],
  ])("%s", (_what, selected, anchor, key, shift, after) => {
    expect(keySelect(v, { selected, anchor }, key, shift, 4)?.selection.selected).toEqual(after);
  });

  it("does nothing in an empty view", () =>
    expect(keySelect([], { selected: [], anchor: null }, "End", false, 4)).toBeNull());
});

describe("fitColumns", () => {
  const shown = defaultColumns().filter((c) => c.visible);
  const upToStatus = (cols: { id: string; width: number }[]) => {
    let sum = 0;
    for (const c of cols) {
      sum += c.width;
      if (c.id === "status") return sum;
    }
    return Number.NaN;
  };
  const total = (cols: { width: number }[]) => cols.reduce((sum, c) => sum + c.width, 0);
  it("leaves a list that has room as it is", () => {
    expect(fitColumns(shown, 1040)).toEqual(shown);
    expect(fitColumns(shown, 0)).toEqual(shown);
  });
  it.each([
    // The default window on a 1280 × 800 screen, and on 1400 × 900: every column in sight.
    ["a list narrower than the columns", 938],
    ["a list just as wide", total(defaultColumns().filter((c) => c.visible))],
  ])("in %s the file name gives way so that every column fits", (_, room) => {
    const fitted = fitColumns(shown, room);
    expect(total(fitted)).toBeLessThanOrEqual(room);
    expect(fitted.filter((c) => c.id !== "name")).toEqual(shown.filter((c) => c.id !== "name"));
  });
  it("narrows only the file name so that the status stays in sight, down to the name's least width", () => {
    // The list at the smallest window: 760 less the side panel and the splitter.
    const fitted = fitColumns(shown, 574);
    expect(upToStatus(fitted)).toBe(574);
    expect(fitted.filter((c) => c.id !== "name")).toEqual(shown.filter((c) => c.id !== "name"));
    expect(fitColumns(shown, 100).find((c) => c.id === "name")!.width).toBe(120);
  });
  it("does nothing when the status is hidden or comes before the name", () => {
    const noStatus = shown.filter((c) => c.id !== "status");
    expect(fitColumns(noStatus, 300)).toEqual(noStatus);
    const statusFirst = [shown.find((c) => c.id === "status")!, ...shown.filter((c) => c.id !== "status")];
    expect(fitColumns(statusFirst, 300)).toEqual(statusFirst);
  });
});

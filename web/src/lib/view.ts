// The list's columns, the view (filter, search, sort) and selection rules, kept free of React so
// they can be checked directly.
import type { DownloadInfo, Queue } from "../types";
import { progressPercent } from "./format";
import { mark } from "./i18n";
import { changedSince, type Rows } from "./merge";

export type ColumnId =
  "name" | "queue" | "size" | "status" | "timeLeft" | "rate" | "lastTry" | "description" | "saveTo";

export interface ColumnDef {
  id: ColumnId;
  title: string;
  width: number;
  min: number;
  align: "left" | "right";
  visible: boolean;
}

export const COLUMNS: readonly ColumnDef[] = [
  { id: "name", title: mark("File Name"), width: 300, min: 120, align: "left", visible: true },
  { id: "queue", title: mark("Queue"), width: 112, min: 60, align: "left", visible: true },
  { id: "size", title: mark("Size"), width: 86, min: 50, align: "right", visible: true },
  { id: "status", title: mark("Status"), width: 200, min: 80, align: "left", visible: true },
  { id: "timeLeft", title: mark("Time Left"), width: 104, min: 50, align: "left", visible: true },
  { id: "rate", title: mark("Transfer Rate"), width: 110, min: 50, align: "right", visible: true },
  { id: "lastTry", title: mark("Last Try Date"), width: 110, min: 60, align: "left", visible: true },
  { id: "description", title: mark("Description"), width: 160, min: 60, align: "left", visible: false },
  { id: "saveTo", title: mark("Save To"), width: 240, min: 60, align: "left", visible: false },
];

export interface ColumnPref {
  id: ColumnId;
  width: number;
  visible: boolean;
}

export function defaultColumns(): ColumnPref[] {
  return COLUMNS.map((c) => ({ id: c.id, width: c.width, visible: c.visible }));
}

export function columnDef(id: ColumnId): ColumnDef {
  return COLUMNS.find((c) => c.id === id) ?? COLUMNS[0]!;
}

/** Reads the stored column preference, repairing whatever a damaged or older value holds. */
export function normalizeColumns(stored: unknown): ColumnPref[] {
  if (!Array.isArray(stored)) return defaultColumns();
  const out: ColumnPref[] = [];
  const seen = new Set<string>();
  for (const entry of stored as unknown[]) {
    if (typeof entry !== "object" || entry === null) continue;
    const e = entry as { id?: unknown; width?: unknown; visible?: unknown };
    const def = COLUMNS.find((c) => c.id === e.id);
    if (!def || seen.has(def.id)) continue;
    seen.add(def.id);
    const width = typeof e.width === "number" && Number.isFinite(e.width) ? e.width : def.width;
    out.push({ id: def.id, width: Math.max(def.min, width), visible: def.id === "name" || e.visible !== false });
  }
  for (const def of COLUMNS) {
    if (!seen.has(def.id)) out.push({ id: def.id, width: def.width, visible: def.visible });
  }
  return out;
}

export type SortDir = "asc" | "desc";
/**
 * The columns as drawn in a list `room` pixels wide. When they are wider than the list, the file
 * name gives way so that every column is in sight without a scroll bar; where even its least
 * width leaves too little room for that, it gives way only so far that the columns up to the
 * status stay in view (down to its least width). The stored widths are left as they are.
 */
export function fitColumns(columns: readonly ColumnPref[], room: number): ColumnPref[] {
  const name = columns.findIndex((c) => c.id === "name");
  if (room <= 0 || name < 0) return [...columns];
  const min = columnDef("name").min;
  const narrowed = (width: number) =>
    columns.map((c, i) => (i === name ? { ...c, width: Math.min(c.width, width) } : c));
  const all = columns.reduce((sum, c) => sum + c.width, 0);
  if (all <= room) return [...columns];
  const others = all - columns[name]!.width;
  if (room - others >= min) return narrowed(room - others);
  const status = columns.findIndex((c) => c.id === "status");
  if (status < 0 || name > status) return [...columns];
  const needed = columns.slice(0, status + 1).reduce((sum, c) => sum + c.width, 0);
  if (needed <= room) return [...columns];
  return narrowed(Math.max(min, columns[name]!.width - (needed - room)));
}

export interface Sort {
  col: ColumnId;
  dir: SortDir;
}

export function nextSort(current: Sort | null, col: ColumnId): Sort | null {
  if (!current || current.col !== col) return { col, dir: "asc" };
  return current.dir === "asc" ? { col, dir: "desc" } : null;
}

export function inNode(row: DownloadInfo, node: string): boolean {
  if (node === "all") return true;
  if (node === "unfinished") return row.status !== "completed";
  if (node === "finished") return row.status === "completed";
  if (node === "queues") return row.queueId !== null && row.queueId !== undefined;
  if (node.startsWith("cat:")) return row.category === node.slice(4);
  if (node.startsWith("queue:")) return row.queueId === node.slice(6);
  return true;
}

const searchText = new WeakMap<DownloadInfo, string>();

export function matchesQuery(row: DownloadInfo, query: string): boolean {
  if (!query) return true;
  let text = searchText.get(row);
  if (text === undefined) {
    text = `${row.fileName}\0${row.url}\0${row.description ?? ""}`.toLowerCase();
    searchText.set(row, text);
  }
  return text.includes(query);
}

const STATUS_RANK: Record<DownloadInfo["status"], number> = {
  downloading: 0,
  connecting: 1,
  processing: 2,
  queued: 3,
  stopped: 4,
  failed: 5,
  completed: 6,
};

type Key = number | string;

export function sortKey(row: DownloadInfo, col: ColumnId, queues: readonly Queue[]): Key {
  switch (col) {
    case "name":
      return row.fileName.toLowerCase();
    case "queue":
      return queues.find((q) => q.id === row.queueId)?.name ?? "";
    case "size":
      return typeof row.size === "number" ? row.size : -1;
    case "status":
      return STATUS_RANK[row.status] * 1000 + (100 - (progressPercent(row) ?? 0));
    case "timeLeft":
      return typeof row.eta === "number" ? row.eta : Number.MAX_SAFE_INTEGER;
    case "rate":
      return row.speed ?? 0;
    case "lastTry":
      return row.lastTryAt ?? 0;
    case "description":
      return (row.description ?? "").toLowerCase();
    case "saveTo":
      return (row.saveDir ?? "").toLowerCase();
  }
}

export interface ViewInput {
  downloads: Rows;
  node: string;
  search: string;
  sort: Sort | null;
  queues: readonly Queue[];
}

export interface View {
  input: ViewInput;
  query: string;
  ids: number[];
}

function shown(row: DownloadInfo | undefined, node: string, query: string): row is DownloadInfo {
  return row !== undefined && inNode(row, node) && matchesQuery(row, query);
}

/**
 * How often the view was worked out from every row (`rebuilt`: filtered and sorted again;
 * `compared`: every row compared with the previous map) and how often it was patched from the
 * rows a merge changed. The page's checks read these to see that progress and scrolling never
 * walk a long list; nothing in the page depends on them.
 */
export const viewWork = { rebuilt: 0, compared: 0, patched: 0 };

function compute(input: ViewInput, query: string): number[] {
  viewWork.rebuilt += 1;
  const rows = Object.values(input.downloads).filter((r) => inNode(r, input.node) && matchesQuery(r, query));
  const sort = input.sort;
  if (!sort) return rows.map((r) => r.id).sort((a, b) => a - b);
  const sign = sort.dir === "desc" ? -1 : 1;
  const keyed = rows.map((r) => ({ id: r.id, key: sortKey(r, sort.col, input.queues) }));
  keyed.sort((a, b) => {
    if (a.key < b.key) return -sign;
    if (a.key > b.key) return sign;
    return a.id - b.id;
  });
  return keyed.map((k) => k.id);
}

// More changed rows than this since the last view and the whole view is worked out again.
const MOST_PATCHED = 2048;

/**
 * The previous order brought up to date from the rows that changed: rows that left the view or
 * whose sort key moved are taken out, and rows that came in or moved are put in where the order
 * of `compute` puts them (found by halving, so a progress tick costs a few key reads per row it
 * moved, not one per row of the list).
 */
function patch(ids: number[], prev: ViewInput, input: ViewInput, query: string, changed: Set<number>): number[] {
  viewWork.patched += 1;
  const sort = input.sort;
  const leaving = new Set<number>();
  const entering: { id: number; key: Key }[] = [];
  for (const id of changed) {
    const old = prev.downloads[id];
    const row = input.downloads[id];
    const was = shown(old, prev.node, query);
    const is = shown(row, input.node, query);
    const key: Key = is && sort ? sortKey(row, sort.col, input.queues) : id;
    if (was && is && (!sort || sortKey(old, sort.col, prev.queues) === key)) continue;
    if (was) leaving.add(id);
    if (is) entering.push({ id, key });
  }
  if (leaving.size === 0 && entering.length === 0) return ids;
  const kept = leaving.size > 0 ? ids.filter((id) => !leaving.has(id)) : ids;
  const sign = sort?.dir === "desc" ? -1 : 1;
  const before = (a: { id: number; key: Key }, b: { id: number; key: Key }) =>
    a.key < b.key ? sign > 0 : a.key > b.key ? sign < 0 : a.id < b.id;
  entering.sort((a, b) => (before(a, b) ? -1 : 1));
  const keyAt = (at: number): { id: number; key: Key } => {
    const id = kept[at]!;
    return { id, key: sort ? sortKey(input.downloads[id]!, sort.col, input.queues) : id };
  };
  const out: number[] = [];
  let from = 0;
  for (const e of entering) {
    let lo = from;
    let hi = kept.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (before(keyAt(mid), e)) lo = mid + 1;
      else hi = mid;
    }
    for (let i = from; i < lo; i += 1) out.push(kept[i]!);
    out.push(e.id);
    from = lo;
  }
  for (let i = from; i < kept.length; i += 1) out.push(kept[i]!);
  return out;
}

/**
 * The ordered ids the list shows. After a merge (a progress tick, rows added or removed) only the
 * rows it changed are looked at, and the previous ids are answered as they are when none of them
 * entered, left or moved, so progress ticks neither sort the list nor walk it.
 */
export function computeView(input: ViewInput, previous: View | null): View {
  const query = input.search.trim().toLowerCase();
  const prev = previous?.input;
  if (
    previous &&
    prev &&
    prev.node === input.node &&
    previous.query === query &&
    prev.sort?.col === input.sort?.col &&
    prev.sort?.dir === input.sort?.dir &&
    (input.sort?.col !== "queue" || prev.queues === input.queues)
  ) {
    if (prev.downloads === input.downloads) return { ...previous, input };
    const changed = changedSince(prev.downloads, input.downloads, MOST_PATCHED);
    if (changed) return { input, query, ids: patch(previous.ids, prev, input, query, changed) };
    // Maps from elsewhere (not one merge from the other): compare every row.
    const oldIds = Object.keys(prev.downloads);
    if (oldIds.length === Object.keys(input.downloads).length) {
      viewWork.compared += 1;
      let reusable = true;
      for (const [idText, row] of Object.entries(input.downloads)) {
        const old = prev.downloads[Number(idText)];
        if (old === row) continue;
        if (!old) {
          reusable = false;
          break;
        }
        const was = inNode(old, prev.node) && matchesQuery(old, query);
        const is = inNode(row, input.node) && matchesQuery(row, query);
        if (was !== is) {
          reusable = false;
          break;
        }
        if (
          is &&
          input.sort &&
          sortKey(old, input.sort.col, prev.queues) !== sortKey(row, input.sort.col, input.queues)
        ) {
          reusable = false;
          break;
        }
      }
      if (reusable) return { input, query, ids: previous.ids };
    }
  }
  return { input, query, ids: compute(input, query) };
}

// ---- selection ----

export interface Selection {
  selected: number[];
  anchor: number | null;
}

export interface ClickMods {
  button: "left" | "right";
  shift: boolean;
  ctrl: boolean;
}

/** The selection after a mouse press on row `id` of the view. */
export function clickSelect(view: readonly number[], sel: Selection, id: number, mods: ClickMods): Selection {
  if (mods.button === "right") {
    return sel.selected.includes(id) ? sel : { selected: [id], anchor: id };
  }
  if (mods.shift && sel.anchor !== null) {
    const from = view.indexOf(sel.anchor);
    const to = view.indexOf(id);
    if (from < 0 || to < 0) return { selected: [id], anchor: sel.anchor };
    const range = from <= to ? view.slice(from, to + 1) : view.slice(to, from + 1).reverse();
    if (!mods.ctrl) return { selected: range, anchor: sel.anchor };
    const have = new Set(sel.selected);
    return { selected: [...sel.selected, ...range.filter((r) => !have.has(r))], anchor: sel.anchor };
  }
  if (mods.ctrl) {
    const has = sel.selected.includes(id);
    return { selected: has ? sel.selected.filter((s) => s !== id) : [...sel.selected, id], anchor: id };
  }
  return { selected: [id], anchor: id };
}

export type NavKey = "ArrowDown" | "ArrowUp" | "PageDown" | "PageUp" | "Home" | "End";

/** The selection after a navigation key; null when the key does nothing. */
export function keySelect(
  view: readonly number[],
  sel: Selection,
  key: NavKey,
  shift: boolean,
  pageRows: number,
): { selection: Selection; target: number } | null {
  if (view.length === 0) return null;
  const last = sel.selected[sel.selected.length - 1];
  const pos = last === undefined ? -1 : view.indexOf(last);
  const page = Math.max(1, pageRows - 1);
  const moves: Record<NavKey, number> = {
    ArrowDown: pos + 1,
    ArrowUp: pos - 1,
    PageDown: pos + page,
    PageUp: pos - page,
    Home: 0,
    End: view.length - 1,
  };
  const index = Math.min(view.length - 1, Math.max(0, moves[key]));
  const target = view[index]!;
  if (shift && sel.anchor !== null) {
    const from = view.indexOf(sel.anchor);
    if (from >= 0) {
      const range = from <= index ? view.slice(from, index + 1) : view.slice(index, from + 1).reverse();
      return { selection: { selected: range, anchor: sel.anchor }, target };
    }
  }
  return { selection: { selected: [target], anchor: target }, target };
}

// Merging the core's "downloads-changed" payloads into the page's row map. Progress arrives about
// four times a second, so unchanged rows must not produce a new state object.
import type { DownloadInfo, DownloadsChanged } from "../types";

export type Rows = Record<number, DownloadInfo>;

export function sameRow(a: object | undefined, b: object): boolean {
  if (!a) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  const ra = a as Record<string, unknown>;
  const rb = b as Record<string, unknown>;
  return kb.every((k) => ra[k] === rb[k]);
}

// Which rows each merge changed, so that what is worked out over the whole list (the view's order,
// the counts per side-panel node) follows a progress tick from the few rows it changed instead of
// going over all of them again. Maps are known by a number; only the numbers of the latest steps
// are kept, never the maps themselves, so an old map is not held in memory by its successors.
const versions = new WeakMap<Rows, number>();
const steps = new Map<number, { parent: number; ids: readonly number[] }>();
const KEPT_STEPS = 64;
let lastVersion = 0;

function versionOf(rows: Rows): number {
  let v = versions.get(rows);
  if (v === undefined) {
    v = ++lastVersion;
    versions.set(rows, v);
  }
  return v;
}

function derived(parent: Rows, next: Rows, ids: readonly number[]): void {
  const p = versionOf(parent);
  const v = ++lastVersion;
  versions.set(next, v);
  steps.set(v, { parent: p, ids });
  // In order of their numbers, so the oldest are first.
  for (const k of steps.keys()) {
    if (k > v - KEPT_STEPS) break;
    steps.delete(k);
  }
}

/**
 * The ids whose rows may differ between `from` and `to` when `to` came from `from` through the
 * latest merges; null when that is not known or more than `limit` rows changed, and the caller
 * has to look at every row.
 */
export function changedSince(from: Rows, to: Rows, limit: number): Set<number> | null {
  const target = versions.get(from);
  let v = versions.get(to);
  if (target === undefined || v === undefined) return null;
  const ids = new Set<number>();
  while (v !== target) {
    const step = steps.get(v);
    // Numbers only grow along a line of merges: a smaller one is another line.
    if (!step || v < target) return null;
    for (const id of step.ids) ids.add(id);
    if (ids.size > limit) return null;
    v = step.parent;
  }
  return ids;
}

export interface MergeResult {
  downloads: Rows;
  selected: number[];
}

/** Applies one payload; answers the same objects when nothing differs. */
export function mergeChanges(downloads: Rows, selected: number[], change: DownloadsChanged): MergeResult {
  const items = (change.items ?? []).filter((item) => !sameRow(downloads[item.id], item));
  const removed = (change.removed ?? []).filter((id) => id in downloads);
  if (items.length === 0 && removed.length === 0) return { downloads, selected };
  const next: Rows = { ...downloads };
  for (const item of items) next[item.id] = item;
  for (const id of removed) delete next[id];
  derived(downloads, next, [...items.map((item) => item.id), ...removed]);
  const gone = new Set(removed);
  const keep =
    removed.length > 0 && selected.some((id) => gone.has(id)) ? selected.filter((id) => !gone.has(id)) : selected;
  return { downloads: next, selected: keep };
}

/** Changes held back while the window is hidden, applied in one step when it is seen again. */
export class HeldChanges {
  private latest = new Map<number, DownloadInfo | null>();
  private removed = new Set<number>();

  get empty(): boolean {
    return this.latest.size === 0;
  }

  hold(change: DownloadsChanged): void {
    for (const item of change.items ?? []) this.latest.set(item.id, item);
    for (const id of change.removed ?? []) {
      this.latest.set(id, null);
      this.removed.add(id);
    }
  }

  clear(): void {
    this.latest = new Map();
    this.removed = new Set();
  }

  apply(downloads: Rows, selected: number[]): MergeResult {
    let next: Rows | null = null;
    const changed: number[] = [];
    for (const [id, row] of this.latest) {
      if (row === null) {
        if (id in (next ?? downloads)) {
          next ??= { ...downloads };
          delete next[id];
          changed.push(id);
        }
      } else if (!sameRow((next ?? downloads)[id], row)) {
        next ??= { ...downloads };
        next[id] = row;
        changed.push(id);
      }
    }
    if (next) derived(downloads, next, changed);
    const removed = this.removed;
    this.clear();
    const touched = selected.some((id) => removed.has(id));
    return {
      downloads: next ?? downloads,
      selected: touched ? selected.filter((id) => !removed.has(id)) : selected,
    };
  }
}

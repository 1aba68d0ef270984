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
  const gone = new Set(removed);
  const keep = removed.length > 0 && selected.some((id) => gone.has(id)) ? selected.filter((id) => !gone.has(id)) : selected;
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
    for (const [id, row] of this.latest) {
      if (row === null) {
        if (id in (next ?? downloads)) {
          next ??= { ...downloads };
          delete next[id];
        }
      } else if (!sameRow((next ?? downloads)[id], row)) {
        next ??= { ...downloads };
        next[id] = row;
      }
    }
    const removed = this.removed;
    this.clear();
    const touched = selected.some((id) => removed.has(id));
    return {
      downloads: next ?? downloads,
      selected: touched ? selected.filter((id) => !removed.has(id)) : selected,
    };
  }
}

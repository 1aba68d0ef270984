// Counts over the whole list: rows per side-panel node, per status, and the total transfer rate.
// The side panel, the status bar and the toolbar read them on every progress tick, so they are
// brought up to date from the rows a merge changed instead of being counted again from all rows.
import type { DownloadInfo } from "../types";
import { changedSince, type Rows } from "./merge";

export type Counts = Readonly<Record<string, number>>;

// The keys one row adds to: the nodes it is listed under ("all", "finished" or "unfinished",
// "cat:<id>", "queue:<id>"), "status:<status>", and "rate" (bytes per second, whole numbers so
// that taking a row out again leaves no rounding behind).
function contribute(row: DownloadInfo, add: (key: string, amount: number) => void, sign: number): void {
  add("all", sign);
  add(row.status === "completed" ? "finished" : "unfinished", sign);
  add(`cat:${row.category}`, sign);
  if (row.queueId) add(`queue:${row.queueId}`, sign);
  add(`status:${row.status}`, sign);
  if (row.status === "downloading" && row.speed) add("rate", sign * Math.round(row.speed));
}

/** How often every row was counted again; the page's checks read it, as `viewWork`. */
export const countWork = { recounted: 0 };

/** The counts of every row of `rows`. */
export function countRows(rows: Rows): Counts {
  countWork.recounted += 1;
  const counts: Record<string, number> = { all: 0, unfinished: 0, finished: 0, rate: 0 };
  const add = (key: string, amount: number) => (counts[key] = (counts[key] ?? 0) + amount);
  for (const row of Object.values(rows)) contribute(row, add, 1);
  return counts;
}

// More changed rows than this and counting them all again is as quick.
const MOST_RECOUNTED = 4096;

/** A counter that remembers the last map it counted and answers the next from the rows changed. */
export function rowCounter(): (rows: Rows) => Counts {
  let last: Rows | null = null;
  let counts: Counts = countRows({});
  return (rows) => {
    if (rows === last) return counts;
    const changed = last ? changedSince(last, rows, MOST_RECOUNTED) : null;
    if (!changed || !last) {
      counts = countRows(rows);
    } else {
      const next: Record<string, number> = { ...counts };
      const add = (key: string, amount: number) => (next[key] = (next[key] ?? 0) + amount);
      for (const id of changed) {
        const old = last[id];
        const row = rows[id];
        if (old === row) continue;
        if (old) contribute(old, add, -1);
        if (row) contribute(row, add, 1);
      }
      counts = next;
    }
    last = rows;
    return counts;
  };
}

/** The main window's counts: the side panel, the status bar and the toolbar share one counter. */
export const listCounts = rowCounter();

/** Downloads that are running (connecting, downloading or being processed). */
export function activeCount(counts: Counts): number {
  return (counts["status:connecting"] ?? 0) + (counts["status:downloading"] ?? 0) + (counts["status:processing"] ?? 0);
}

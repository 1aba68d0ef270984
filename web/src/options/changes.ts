// What the user changed in the options dialog, and how those changes are laid over the newest
// settings so that switches flipped elsewhere meanwhile (tray, status bar) are not undone.
import type { Settings, UiPrefs } from "../types";

export interface ChangeSet {
  /** Changed top-level keys, `ui` excluded. */
  keys: Partial<Settings>;
  /** Changed members of `ui`, or null when none changed. */
  ui: UiPrefs | null;
}

const text = (v: unknown) => JSON.stringify(v);

export function changeSet(edited: Settings, baseline: Settings): ChangeSet {
  const keys: Partial<Record<keyof Settings, unknown>> = {};
  for (const key of Object.keys(edited) as (keyof Settings)[]) {
    if (key === "ui") continue;
    if (text(edited[key]) !== text(baseline[key])) keys[key] = edited[key];
  }
  let ui: UiPrefs | null = null;
  const before = baseline.ui ?? {};
  for (const [member, value] of Object.entries(edited.ui ?? {})) {
    if (!(member in before) || text(value) !== text(before[member])) (ui ??= {})[member] = value;
  }
  return { keys: keys as Partial<Settings>, ui };
}

export function isEmpty(c: ChangeSet): boolean {
  return c.ui === null && Object.keys(c.keys).length === 0;
}

/** The whole record to save: the newest settings with the changed keys and `ui` members laid over. */
export function layOver(newest: Settings, c: ChangeSet): Settings {
  const out: Settings = { ...newest, ...c.keys };
  if (c.ui) out.ui = { ...(newest.ui ?? {}), ...c.ui };
  return out;
}

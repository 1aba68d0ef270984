// The page's one state container. Screens read slices of it with useStore(selector) and change it
// only through the operations below.
import { useSyncExternalStore, type ReactNode } from "react";
import type { Countdown, DownloadInfo, DownloadsChanged, Queue, Settings, ToastLevel, UpdateInfo } from "./types";
import { HeldChanges, mergeChanges, type Rows } from "./lib/merge";

export interface MenuItem {
  label?: string;
  shortcut?: string;
  checked?: boolean;
  radio?: boolean;
  icon?: ReactNode;
  disabled?: boolean;
  submenu?: MenuItem[];
  keepOpen?: boolean;
  separator?: boolean;
  onClick?: () => void;
}

export interface Popup {
  x: number;
  y: number;
  items: MenuItem[];
  anchor: Element | null;
}

// What each dialog of the main window is opened with. The stack holds these with a uid each.
export type ModalSpec =
  | { kind: "about" }
  | { kind: "addUrl" }
  | { kind: "batch" }
  | { kind: "grabber" }
  | { kind: "orphans" }
  | { kind: "feedbackPrompt" }
  | { kind: "export"; ids: number[] }
  | { kind: "properties"; id: number }
  | { kind: "zipPreview"; id: number }
  | { kind: "delete"; ids: number[]; withFiles: boolean }
  | { kind: "confirm"; title: string; message: string; okLabel?: string; onOk?: () => unknown; quitQuestion?: boolean }
  | { kind: "options"; tab?: string | undefined }
  | { kind: "scheduler"; queueId?: string | undefined }
  | { kind: "update"; info: UpdateInfo | null }
  | { kind: "extensionPrompt"; chrome: boolean; firefox: boolean };

export type ModalKind = ModalSpec["kind"];
export type Modal = ModalSpec & { uid: number };
/** The open dialog of one kind, as its component receives it. */
export type ModalOf<K extends ModalKind> = Extract<ModalSpec, { kind: K }> & { uid: number };

export interface Toast {
  id: number;
  level: ToastLevel;
  message: string;
}

export interface State {
  settings: Settings | null;
  downloads: Rows;
  loaded: boolean;
  queues: Queue[];
  selected: number[];
  anchor: number | null;
  node: string;
  search: string;
  modals: Modal[];
  popup: Popup | null;
  toasts: Toast[];
  countdown: Countdown | null;
}

const initial: State = {
  settings: null,
  downloads: {},
  loaded: false,
  queues: [],
  selected: [],
  anchor: null,
  node: "all",
  search: "",
  modals: [],
  popup: null,
  toasts: [],
  countdown: null,
};

let state: State = initial;
const listeners = new Set<() => void>();
const held = new HeldChanges();
let waitingForVisibility = false;
let nextUid = 1;
let nextToast = 1;
const MAX_TOASTS = 5;

function set(patch: Partial<State>): void {
  state = { ...state, ...patch };
  for (const l of [...listeners]) l();
}

export function getState(): State {
  return state;
}

export function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useStore<T>(selector: (s: State) => T): T {
  return useSyncExternalStore(subscribe, () => selector(state));
}

function hidden(): boolean {
  return typeof document !== "undefined" && document.visibilityState === "hidden";
}

function waitForVisibility(): void {
  if (waitingForVisibility) return;
  waitingForVisibility = true;
  const done = () => {
    document.removeEventListener("visibilitychange", onVisible);
    window.removeEventListener("focus", done);
    waitingForVisibility = false;
    flushHeld();
  };
  const onVisible = () => {
    if (!hidden()) done();
  };
  document.addEventListener("visibilitychange", onVisible);
  window.addEventListener("focus", done);
  if (!hidden()) done();
}

/** Applies what was held back while the window was hidden; every action calls this first. */
export function flushHeld(): void {
  if (held.empty) return;
  const r = held.apply(state.downloads, state.selected);
  if (r.downloads !== state.downloads || r.selected !== state.selected) {
    set({ downloads: r.downloads, selected: r.selected });
  }
}

export const store = {
  setSettings(settings: Settings | null): void {
    set({ settings });
  },
  setDownloads(list: DownloadInfo[]): void {
    held.clear();
    const downloads: Rows = {};
    for (const row of list) downloads[row.id] = row;
    set({ downloads, loaded: true });
  },
  applyChanges(change: DownloadsChanged): void {
    if (hidden() || !held.empty) {
      held.hold(change);
      waitForVisibility();
      return;
    }
    const r = mergeChanges(state.downloads, state.selected, change);
    if (r.downloads !== state.downloads || r.selected !== state.selected) {
      set({ downloads: r.downloads, selected: r.selected });
    }
  },
  setQueues(queues: Queue[]): void {
    set({ queues });
  },
  select(ids: number[], anchor?: number | null): void {
    set(anchor === undefined ? { selected: ids } : { selected: ids, anchor });
  },
  setNode(node: string): void {
    set({ node, selected: [], anchor: null });
  },
  setSearch(search: string): void {
    set({ search });
  },
  openModal(modal: ModalSpec): number {
    const uid = nextUid++;
    set({ modals: [...state.modals, { ...modal, uid }], popup: null });
    return uid;
  },
  closeModal(uid?: number): void {
    const modals = uid === undefined ? state.modals.slice(0, -1) : state.modals.filter((m) => m.uid !== uid);
    set({ modals });
  },
  openPopup(popup: Popup): void {
    set({ popup });
  },
  closePopup(): void {
    if (state.popup) set({ popup: null });
  },
  toast(message: string, level: ToastLevel = "info"): number {
    const id = nextToast++;
    const toasts = [...state.toasts, { id, level, message }].slice(-MAX_TOASTS);
    set({ toasts });
    setTimeout(() => store.dismissToast(id), level === "error" ? 8000 : 5000);
    return id;
  },
  dismissToast(id: number): void {
    if (state.toasts.some((t) => t.id === id)) set({ toasts: state.toasts.filter((t) => t.id !== id) });
  },
  setCountdown(countdown: Countdown | null): void {
    set({ countdown });
  },
};

/** Test hook: back to the initial state. */
export function resetStore(): void {
  held.clear();
  state = initial;
}

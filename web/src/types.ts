// Records exchanged with the core, in the JSON form its commands answer.

export type DownloadStatus =
  | "queued"
  | "connecting"
  | "downloading"
  | "processing"
  | "stopped"
  | "failed"
  | "completed";

export type DownloadKind = "http" | "ftp" | "hls" | "dash" | "site";

export interface DownloadInfo {
  id: number;
  url: string;
  finalUrl: string | null;
  fileName: string;
  saveDir: string;
  savePath: string;
  size: number | null;
  downloaded: number;
  status: DownloadStatus;
  error: string | null;
  speed: number;
  eta: number | null;
  resumable: boolean | null;
  connections: number;
  maxConnections: number;
  category: string;
  queueId: string | null;
  description: string;
  referer: string | null;
  kind: DownloadKind;
  mime: string | null;
  addedAt: number;
  lastTryAt: number | null;
  completedAt: number | null;
  speedLimit: number | null;
  stage: string | null;
  /** While the run waits to try again after `error`: when, in Unix milliseconds. */
  nextTryAt?: number | null;
}

export interface Segment {
  index: number;
  start: number;
  end: number | null;
  downloaded: number;
  active: boolean;
  speed: number;
  state: string;
}

export interface Completion {
  action: "none" | "exit" | "sleep" | "hibernate" | "shutdown";
  force: boolean;
  showCompleteDialog: boolean;
}

/** A download with its byte ranges, log and request facts, for the per-download windows. */
export interface DownloadDetail extends DownloadInfo {
  segments: Segment[];
  log: unknown;
  completion: Completion | null;
  [key: string]: unknown;
}

export interface QueueSchedule {
  startEnabled: boolean;
  startTime: string;
  mode: string;
  onceDate: string | null;
  days: number[];
  repeatEnabled: boolean;
  repeatEveryMinutes: number;
  stopEnabled: boolean;
  stopTime: string;
  wakeToStart: boolean;
}

export type WhenDoneAction = "none" | "exit" | "sleep" | "hibernate" | "shutdown";

// The list and the events always carry whole queues; the optional members let older callers and
// tests build short ones.
export interface Queue {
  id: string;
  name: string;
  running: boolean;
  builtin?: boolean;
  items?: number[];
  filesAtOnce?: number;
  maxRetries?: number;
  schedule?: QueueSchedule;
  whenDone?: { action: WhenDoneAction; force: boolean };
  syncEveryMinutes?: number | null;
  startOnLaunch?: boolean;
}

export interface ToolStatus {
  found: boolean;
  managed: boolean;
  version?: string | null;
  path?: string | null;
  installable: boolean;
}

export interface IntegrationStatus {
  hostExists?: boolean;
  hostPath?: string;
  connected?: { browser?: string }[];
  browsers?: { id: string; detected?: boolean; extensionInstalled?: boolean; extensionEnabled?: boolean }[];
  [key: string]: unknown;
}

export interface ZipEntry {
  name: string;
  size: number;
  compressedSize: number;
  modified: number | null;
  isDir: boolean;
}

export interface ZipListing {
  entries: ZipEntry[];
  totalSize: number;
  comment: string;
}

export interface Category {
  id: string;
  name: string;
  extensions?: string[];
  saveDir?: string;
  builtin?: boolean;
  sites?: string[];
}

export type UiPrefs = Record<string, unknown>;

// Only the keys the page reads are typed; the record carries many more, passed through untouched.
export interface Settings {
  language?: string;
  theme?: string;
  confirmDelete?: boolean;
  doubleClickAction?: string;
  toolbarStyle?: "large" | "small" | "text";
  speedLimitEnabled?: boolean;
  speedLimit?: number;
  monitorClipboard?: boolean;
  categories?: Category[];
  usageStats?: unknown;
  showCompleteDialog?: boolean;
  ui?: UiPrefs;
  [key: string]: unknown;
}

export interface DownloadsChanged {
  items: DownloadInfo[];
  removed: number[];
}

export interface ToastPayload {
  message: string;
  level?: ToastLevel;
  /** Names the sentence for the page to word in the interface language; `message` is its English form. */
  code?: string;
  args?: Record<string, string>;
}

export type ToastLevel = "info" | "warn" | "error";

export const EVENTS = [
  "downloads-changed",
  "queues-changed",
  "settings-changed",
  "integration-changed",
  "when-done-countdown",
  "toast",
  "menu-action",
  "grabber-changed",
  "service-lock-changed",
  "update-available",
  "update-progress",
  "tool-progress",
  "release-request",
  "wake-timer-refused",
] as const;

export type BackendEvent = (typeof EVENTS)[number];

// Events the page sends itself.
export const READY_EVENT = "zorv-ready";
export const CSP_EVENT = "zorv-csp-violation";

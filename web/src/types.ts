// The records the page exchanges with the core, by the names the page's code uses. The core's own
// records come from contract/records.ts, which the core's tests write from its descriptions; what
// stands here is the page's reading of them and the little the page adds of its own.
import type {
  CompletionOptions,
  DownloadInfo,
  MediaPlayerRow,
  PendingAdd,
  SegmentRow,
  Settings,
  Toast,
  WhenDone,
  WhenDoneCountdown,
} from "./contract/records";
import type { Probed } from "./backend/records";

export type * from "./contract/records";
export type { BatchRequest, DownloadPatch, MediaInfo, MediaSite, MediaVariant, RemuxRequest } from "./backend/records";
export type { NewDownload, NewLinks, ProbeAsk } from "./backend/records";

export type DownloadStatus = DownloadInfo["status"];
export type DownloadKind = DownloadInfo["kind"];
export type Segment = SegmentRow;
/** What the connection on a byte range does; the page words it in the interface language. */
export type SegmentCode = SegmentRow["stateCode"];
export type Completion = CompletionOptions;
export type WhenDoneAction = WhenDone["action"];
export type UiPrefs = Settings["ui"];
export type MediaPlayer = MediaPlayerRow;

/** An address waiting in the file information window, as `get_pending` answers it. */
export type PendingView = PendingAdd;

/** What the server said about a waiting address, or one about to be added. */
export type PendingProbe = Probed;
export type ProbeAnswer = Probed;

export type ToastLevel = "info" | "warn" | "error";
/** A notice of the core: `code` names the sentence for the page to word, `message` is its English form. */
export type ToastPayload = Toast;

/** The when-done countdown after a queue finished: what happens, and in how many seconds. */
export type Countdown = WhenDoneCountdown & { action: NonNullable<WhenDoneCountdown["action"]> };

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

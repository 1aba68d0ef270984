// Records exchanged with the core, in the JSON form its commands answer.

export type DownloadStatus =
  "queued" | "connecting" | "downloading" | "processing" | "stopped" | "failed" | "completed";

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
  /** `error` as a code and its arguments, when the core knows its shape; the page words it. */
  errorCode?: string | null;
  errorArgs?: Record<string, string> | null;
}

/** What the connection on a byte range does; the page words it in the interface language. */
export type SegmentCode =
  | "connecting"
  | "receiving"
  | "waiting"
  | "waitingForServer"
  | "retrying"
  | "error"
  | "completed"
  | "stopped"
  | "closedEarly"
  | "rangesRefused"
  | "pieces";

export interface Segment {
  index: number;
  start: number;
  end: number | null;
  downloaded: number;
  active: boolean;
  speed: number;
  /** The state in English, for the log; the page words `stateCode` instead. */
  state: string;
  stateCode: SegmentCode;
  /** When the wait of a retrying or waiting connection ends, in Unix milliseconds. */
  waitUntil: number | null;
  /** The failure of an erring or retrying connection, in English, with its code when it has one. */
  message?: string;
  messageCode?: string;
  messageArgs?: Record<string, string>;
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
  name?: string;
  found: boolean;
  path?: string | null;
  version?: string | null;
  managed: boolean;
  installable: boolean;
  /** An install or update runs at this moment. */
  busy?: boolean;
}

export interface IntegrationStatus {
  extensionId?: string;
  extensionFound?: boolean;
  hostExists?: boolean;
  hostPath?: string;
  chromiumExtensionDir?: string;
  firefoxXpiPath?: string;
  /** A program opens folders: the pane offers to open the extension's folder in it. */
  fileManager?: boolean;
  connected?: { browser?: string; version?: string; extVersion?: string; since?: number }[];
  browsers?: {
    id: string;
    name?: string;
    detected?: boolean;
    /** Detected, or its program is installed. */
    present?: boolean;
    registered?: boolean;
    extensionInstalled?: boolean;
    extensionEnabled?: boolean;
    manifestPath?: string;
  }[];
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

/** What `check_for_update` and `pending_update` answer when a newer version is out. */
export interface UpdateInfo {
  /** The running version. */
  current: string;
  version: string;
  date?: string | null;
  notes?: string | null;
  changelog?: string | null;
}

/** The update-progress event: bytes of the installer so far, then the install itself. */
export interface UpdateProgress {
  downloaded: number;
  total: number | null;
  installing: boolean;
}

/** One left-over partial file in a download folder. */
export interface OrphanPart {
  path: string;
  size: number;
  /** Null when the file's time could not be read. */
  modified: number | null;
}

/** An address waiting in the file information window, as `get_pending` answers it. */
export interface PendingView {
  id: number;
  url: string;
  fileName: string | null;
  size: number | null;
  mime: string | null;
  kind: string | null;
  source: string;
  referer: string | null;
  pageUrl: string | null;
  pageTitle: string | null;
  refreshTarget: number | null;
  hasCookies: boolean;
}

/** One quality or audio entry of a probed stream or video page; its `id` comes back as the choice. */
export interface MediaVariant {
  id: string;
  label: string;
  width: number | null;
  height: number | null;
  bandwidth: number | null;
  codecs: string | null;
  /** Bytes; left out when unknown. */
  size?: number;
}

/** Facts of a video page that the probe read through the video-site tool. */
export interface MediaSite {
  title: string | null;
  uploader: string | null;
  thumbnail: string | null;
  site: string | null;
  pageUrl: string | null;
  needsFfmpeg: boolean;
}

/** What a probe found behind a stream or video page address. */
export interface MediaInfo {
  kind: "hls" | "dash" | "site";
  /** In display order; the first is the default. */
  variants: MediaVariant[];
  audio: MediaVariant[];
  duration: number | null;
  encrypted: boolean;
  live: boolean;
  site?: MediaSite;
}

/** What the server said about a waiting address (`probe_pending`). */
export interface PendingProbe {
  url?: string;
  finalUrl?: string;
  resumable?: boolean;
  mime?: string | null;
  kind?: string;
  media?: MediaInfo | null;
  fileName?: string;
  size?: number | null;
  saveDir?: string;
  category?: string;
  warning?: string | null;
  /** The warning as a code and its arguments, said in the interface language; null for a tool's own words. */
  warningCode?: string | null;
  warningArgs?: Record<string, string> | null;
  /** A tool the address needs and the computer lacks ("yt-dlp"); null when none. */
  needsTool?: string | null;
  duplicateOf?: number | null;
  fileExists?: boolean;
  photos?: string[];
}

/** A new download as the add commands take it; members left out take the settings' choice. */
export interface AddRequest {
  url: string;
  fileName?: string | null;
  saveDir?: string | null;
  category?: string | null;
  description?: string | null;
  referer?: string | null;
  cookies?: string | null;
  userAgent?: string | null;
  headers?: Record<string, string> | null;
  postData?: string | null;
  user?: string | null;
  password?: string | null;
  startNow?: boolean;
  queueId?: string | null;
  maxConnections?: number | null;
  duplicateAction?: string | null;
  kind?: string | null;
  mediaVariant?: string | null;
  mediaAudio?: string | null;
  mediaAudioOnly?: boolean;
  playWhileDownloading?: boolean;
  rememberDir?: boolean;
  pageUrl?: string | null;
  mime?: string | null;
  sizeHint?: number | null;
  mediaLabel?: string | null;
}

export type ProbeRequest = Pick<
  AddRequest,
  "url" | "kind" | "referer" | "cookies" | "userAgent" | "headers" | "postData" | "user" | "password"
>;

/** What `probe_url` found out about an address before it is added. */
export interface ProbeAnswer {
  fileName: string;
  size: number | null;
  resumable: boolean;
  category: string;
  kind: string;
  media: { variants?: { id?: string }[]; audio?: { id?: string }[] } | null;
  [key: string]: unknown;
}

/** The changes a download's properties take; absent members stay as they are. */
export interface DownloadPatch {
  url?: string;
  description?: string;
  category?: string;
  fileName?: string;
  saveDir?: string;
  referer?: string | null;
  user?: string | null;
  password?: string | null;
  maxConnections?: number;
  speedLimit?: number | null;
  completion?: Completion;
}

/** A site grabber's project: where to start, how far to go and what to collect. The core reads
 * every key as optional; `grabber_load_project` answers all fourteen. */
export interface GrabberProject {
  startUrl: string;
  depth: number;
  otherSitesDepth: number;
  sameSiteOnly: boolean;
  includePatterns: string[];
  excludePatterns: string[];
  fileTypes: string[];
  minSizeKb: number;
  maxSizeKb: number;
  maxPages: number;
  concurrency: number;
  user: string | null;
  password: string | null;
  cookies: string | null;
}

/** One file a grabber run found; `size` is null when the server did not tell it. */
export interface GrabbedFile {
  url: string;
  fileName: string;
  ext: string;
  size: number | null;
  pageUrl: string;
}

/** A grabber run as the core reports it, in `grabber_state` and `grabber-changed`. */
export interface GrabberState {
  id: number;
  running: boolean;
  pagesExplored: number;
  pagesQueued: number;
  files: GrabbedFile[];
  errors: number;
  currentUrl: string | null;
  done: boolean;
}

/** The payload of the tool-progress event while the media tool is fetched. */
export interface ToolProgress {
  tool?: string;
  downloaded?: number;
  /** Null while the size is unknown. */
  total?: number | null;
}

/** The when-done countdown after a queue finished: what happens, and in how many seconds. */
export interface Countdown {
  action: string;
  secondsLeft: number;
  queueName: string;
}

/** The when-done-countdown event once the countdown is over or cancelled: no action left. */
export interface CountdownOver {
  action: null;
  secondsLeft: number;
  queueName: string;
}

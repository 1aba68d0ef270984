// The records the core's commands take and answer and its events carry, as the core writes
// them: per record its members with their types (a member the core leaves out while it is
// empty is optional). Written by the command tests (tests/app/commands/contract_test.cpp) from
// the core's record descriptions; do not edit. The page takes the core's records from here.

export interface AddLinksRequest {
  category: string | null;
  duplicateAction: "ask" | "rename" | "overwrite" | "resume" | null;
  pendingId: number;
  queueId: string | null;
  saveDir: string | null;
  startNow: boolean;
  urls: string[];
}

export interface AddRequest {
  category: string | null;
  cookies: string | null;
  description: string | null;
  duplicateAction: "ask" | "rename" | "overwrite" | "resume" | null;
  fileName: string | null;
  headers: Record<string, string> | null;
  kind: "http" | "ftp" | "hls" | "dash" | "site" | null;
  maxConnections: number | null;
  mediaAudio: string | null;
  mediaAudioOnly: boolean;
  mediaLabel: string | null;
  mediaVariant: string | null;
  mime: string | null;
  pageUrl: string | null;
  password: string | null;
  playWhileDownloading: boolean;
  postData: string | null;
  queueId: string | null;
  referer: string | null;
  rememberDir: boolean;
  saveDir: string | null;
  sizeHint: number | null;
  startNow: boolean;
  url: string;
  user: string | null;
  userAgent: string | null;
}

export interface Antivirus {
  args: string;
  enabled: boolean;
  program: string;
}

export interface AppInfo {
  canUpdate: boolean;
  dataDir: string;
  dbPath: string;
  ffmpegFound: boolean;
  ffmpegPath: string | null;
  name: string;
  os: string;
  sendsUsageReports: boolean;
  version: string;
}

export interface BrowserStatus {
  detected: boolean;
  extensionEnabled: boolean;
  extensionInstalled: boolean;
  id: string;
  manifestPath: string;
  name: string;
  present: boolean;
  registered: boolean;
}

export interface Category {
  builtin: boolean;
  extensions: string[];
  id: string;
  name: string;
  saveDir: string;
  sites: string[];
}

export interface CompletionOptions {
  action: "none" | "exit" | "shutdown" | "sleep" | "hibernate";
  force: boolean;
  showCompleteDialog: boolean;
}

export interface ConnectedBrowser {
  browser: string;
  extVersion: string;
  since: number;
  version: string;
}

export interface DownloadDetail {
  addedAt: number;
  category: string;
  completedAt: number | null;
  completion: CompletionOptions;
  connections: number;
  description: string;
  downloaded: number;
  error: string | null;
  errorArgs: Record<string, string> | null;
  errorCode: string | null;
  eta: number | null;
  fileName: string;
  finalUrl: string | null;
  hasCookies: boolean;
  hasPostData: boolean;
  id: number;
  kind: "http" | "ftp" | "hls" | "dash" | "site";
  lastTryAt: number | null;
  log: string[];
  maxConnections: number;
  mediaLabel: string | null;
  mime: string | null;
  nextTryAt: number | null;
  queueId: string | null;
  referer: string | null;
  resumable: boolean | null;
  saveDir: string;
  savePath: string;
  segments: SegmentRow[];
  size: number | null;
  speed: number;
  speedLimit: number | null;
  stage: string | null;
  status: "stopped" | "queued" | "connecting" | "downloading" | "processing" | "completed" | "failed";
  url: string;
  user: string | null;
  userAgent: string | null;
}

export interface DownloadInfo {
  addedAt: number;
  category: string;
  completedAt: number | null;
  connections: number;
  description: string;
  downloaded: number;
  error: string | null;
  errorArgs: Record<string, string> | null;
  errorCode: string | null;
  eta: number | null;
  fileName: string;
  finalUrl: string | null;
  id: number;
  kind: "http" | "ftp" | "hls" | "dash" | "site";
  lastTryAt: number | null;
  maxConnections: number;
  mime: string | null;
  nextTryAt: number | null;
  queueId: string | null;
  referer: string | null;
  resumable: boolean | null;
  saveDir: string;
  savePath: string;
  size: number | null;
  speed: number;
  speedLimit: number | null;
  stage: string | null;
  status: "stopped" | "queued" | "connecting" | "downloading" | "processing" | "completed" | "failed";
  url: string;
}

export interface DownloadsChanged {
  items: DownloadInfo[];
  removed: number[];
}

export interface FolderCheck {
  error: string | null;
  freeBytes: number | null;
  problem: string | null;
}

export interface GrabbedFile {
  ext: string;
  fileName: string;
  pageUrl: string;
  size: number | null;
  url: string;
}

export interface GrabberProject {
  concurrency: number;
  cookies: string | null;
  depth: number;
  excludePatterns: string[];
  fileTypes: string[];
  includePatterns: string[];
  maxPages: number;
  maxSizeKb: number;
  minSizeKb: number;
  otherSitesDepth: number;
  password: string | null;
  sameSiteOnly: boolean;
  startUrl: string;
  user: string | null;
}

export interface GrabberState {
  currentUrl: string | null;
  done: boolean;
  errors: number;
  files: GrabbedFile[];
  id: number;
  pagesExplored: number;
  pagesQueued: number;
  running: boolean;
}

export interface ImportFileError {
  kind: string;
  message: string;
  name: string;
}

export interface ImportListAnswer {
  count: number;
  pendingLinksId: number | null;
}

export interface ImportResult {
  count: number;
  errors: ImportFileError[];
  files: number;
  filesWithLinks: number;
  pendingLinksId: number | null;
  truncated: boolean;
}

export interface IntegrationStatus {
  browsers: BrowserStatus[];
  chromiumExtensionDir: string;
  connected: ConnectedBrowser[];
  extensionFound: boolean;
  extensionId: string;
  fileManager: boolean;
  firefoxExtensionDir: string;
  firefoxXpiPath: string;
  hostBuildCommand: string;
  hostExists: boolean;
  hostPath: string;
}

export interface LinkClash {
  duplicateOf: number | null;
  fileExists: boolean;
  url: string;
}

export interface MediaPlayerRow {
  name: string;
  path: string;
}

export interface MediaProbe {
  audio: Track[];
  canEncodeVideo: boolean;
  duration: number | null;
  subtitles: Track[];
  video: Track | null;
}

export interface MenuAction {
  action: string;
}

export interface OrphanPart {
  modified: number | null;
  path: string;
  size: number;
}

export interface PendingAdd {
  fileName: string | null;
  hasCookies: boolean;
  id: number;
  kind: "http" | "ftp" | "hls" | "dash" | "site" | null;
  mime: string | null;
  pageTitle: string | null;
  pageUrl: string | null;
  referer: string | null;
  refreshTarget: number | null;
  size: number | null;
  source: "browser" | "clipboard" | "cli" | "deeplink" | "manual" | "media";
  url: string;
}

export interface PendingExtra {
  password: string | null;
  referer: string | null;
  user: string | null;
}

export interface PendingLink {
  ext: string;
  fileName: string;
  size: number | null;
  text: string;
  url: string;
}

export interface PendingLinks {
  id: number;
  links: PendingLink[];
  pageUrl: string | null;
  referer: string | null;
  source: "browser" | "batch" | "clipboard" | "import" | "grabber";
}

export interface PlayInfo {
  audio: string[];
  audioOnly: boolean;
  external: string | null;
  externalAudio: string | null;
  mode: "file" | "tracks" | "stream" | "preparing" | "unavailable";
  name: string;
  video: string[];
}

export interface PlayStatus {
  canSeekAhead: boolean;
  downloaded: number;
  error: string | null;
  eta: number | null;
  ranges: [number | null, number | null][];
  size: number | null;
  speed: number;
  stage: string | null;
  status: "stopped" | "queued" | "connecting" | "downloading" | "processing" | "completed" | "failed";
}

export interface ProbeRequest {
  cookies: string | null;
  headers: Record<string, string> | null;
  kind: "http" | "ftp" | "hls" | "dash" | "site" | null;
  password: string | null;
  postData: string | null;
  referer: string | null;
  url: string;
  user: string | null;
  userAgent: string | null;
}

export interface ProbeResult {
  category: string;
  duplicateOf: number | null;
  fileExists: boolean;
  fileName: string;
  finalUrl: string;
  kind: "http" | "ftp" | "hls" | "dash" | "site";
  media: unknown;
  mime: string | null;
  needsTool: string | null;
  photos?: string[];
  resumable: boolean;
  saveDir: string;
  size: number | null;
  url: string;
  warning: string | null;
  warningArgs: Record<string, string> | null;
  warningCode: string | null;
}

export interface ProxyServer {
  host: string;
  password: string;
  port: number;
  user: string;
}

export interface ProxySettings {
  bypass: string;
  ftp: ProxyServer | null;
  http: ProxyServer | null;
  https: ProxyServer | null;
  mode: string;
  pacUrl: string;
  socks: SocksServer | null;
}

export interface Queue {
  builtin: boolean;
  filesAtOnce: number;
  id: string;
  items: number[];
  maxRetries: number;
  name: string;
  running: boolean;
  schedule: QueueSchedule;
  startOnLaunch: boolean;
  syncEveryMinutes: number | null;
  whenDone: WhenDone;
}

export interface QueueSchedule {
  days: number[];
  mode: string;
  onceDate: string | null;
  repeatEnabled: boolean;
  repeatEveryMinutes: number;
  startEnabled: boolean;
  startTime: string;
  stopEnabled: boolean;
  stopTime: string;
  wakeToStart: boolean;
}

export interface Quota {
  enabled: boolean;
  hours: number;
  mb: number;
}

export interface RemuxStart {
  run: number;
  urls: string[];
}

export interface SegmentRow {
  active: boolean;
  downloaded: number;
  end: number | null;
  index: number;
  message?: string;
  messageArgs?: Record<string, string>;
  messageCode?: string;
  speed: number;
  start: number;
  state: string;
  stateCode: "connecting" | "receiving" | "waiting" | "waitingForServer" | "retrying" | "error" | "completed" | "stopped" | "closedEarly" | "rangesRefused" | "pieces";
  waitUntil: number | null;
}

export interface ServerLimit {
  maxConnections: number;
  pattern: string;
}

export interface ServiceLock {
  appVersion: string;
  checkedAt: number | null;
  enabled: boolean;
  lastError: string | null;
  locked: boolean;
  message: string | null;
  minVersion: string | null;
  reason: "maintenance" | "update" | null;
  title: string | null;
  updateUrl: string | null;
}

export interface Settings {
  antivirus: Antivirus;
  captureEnabled: boolean;
  captureExtensions: string[];
  captureMinSizeKb: number;
  categories: Category[];
  checkForUpdates: boolean;
  closeToTray: boolean;
  confirmDelete: boolean;
  defaultSaveDir: string;
  doubleClickAction: string;
  duplicateAction: "ask" | "rename" | "overwrite" | "resume";
  excludedSites: string[];
  ffmpegPath: string;
  forceKey: string;
  ignoreCertErrors: boolean;
  keepAwake: boolean;
  language: string;
  launchOnStartup: boolean;
  markDownloadedFiles: boolean;
  maxConnections: number;
  maxRetries: number;
  mediaMinSizeKb: number;
  monitorClipboard: boolean;
  notifications: boolean;
  proxy: ProxySettings;
  quota: Quota;
  retryDelaySecs: number;
  serverLimits: ServerLimit[];
  setServerTime: boolean;
  showCompleteDialog: boolean;
  showFileInfoDialog: boolean;
  showProgressDialog: boolean;
  showVideoButton: boolean;
  siteLogins: SiteLogin[];
  skipKey: string;
  sounds: Sounds;
  speedLimit: number;
  speedLimitEnabled: boolean;
  startMinimized: boolean;
  theme: string;
  timeoutSecs: number;
  toolbarStyle: string;
  ui: Record<string, unknown>;
  usageStats: boolean;
  useCategoryFolders: boolean;
  userAgent: string;
  videoButtonExcludedSites: string[];
  ytdlpAutoUpdate: boolean;
  ytdlpPath: string;
}

export interface SiteLogin {
  id: string;
  password: string;
  pattern: string;
  user: string;
}

export interface SocksServer {
  host: string;
  password: string;
  port: number;
  remoteDns: boolean;
  user: string;
  version: number;
}

export interface Sounds {
  complete: boolean;
  completeFile: string;
  enabled: boolean;
  failed: boolean;
  failedFile: string;
  queueStart: boolean;
  queueStartFile: string;
  queueStop: boolean;
  queueStopFile: string;
}

export interface SubtitleCue {
  end: number | null;
  start: number | null;
  text: string;
}

export interface Subtitles {
  cues: SubtitleCue[];
  next: number;
}

export interface Toast {
  args: Record<string, string>;
  code: string;
  level: string;
  message: string;
}

export interface ToolProgress {
  downloaded: number;
  tool: string;
  total: number | null;
}

export interface ToolStatus {
  busy: boolean;
  found: boolean;
  installable: boolean;
  managed: boolean;
  name: string;
  path: string | null;
  version: string | null;
}

export interface Track {
  channels: number | null;
  codec: string;
  codecString: string | null;
  commentary: boolean;
  default: boolean;
  described: boolean;
  forced: boolean;
  hdr: string | null;
  index: number;
  language: string | null;
  sdh: boolean;
  text: boolean;
  title: string | null;
}

export interface UpdateInfo {
  changelog: string | null;
  current: string;
  date: string | null;
  notes: string;
  version: string;
}

export interface UpdateProgress {
  downloaded: number;
  installing: boolean;
  total: number | null;
}

export interface WakeTimerRefused {
  reason: string;
}

export interface WakeTimerState {
  refused: string | null;
}

export interface WhenDone {
  action: "none" | "exit" | "shutdown" | "sleep" | "hibernate";
  force: boolean;
}

export interface WhenDoneCountdown {
  action: "none" | "exit" | "shutdown" | "sleep" | "hibernate" | null;
  queueName: string;
  secondsLeft: number;
}

export interface ZipEntry {
  compressedSize: number;
  isDir: boolean;
  modified: number | null;
  name: string;
  size: number;
}

export interface ZipListing {
  comment: string;
  entries: ZipEntry[];
  totalSize: number;
}

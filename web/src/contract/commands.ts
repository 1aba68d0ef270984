// The core's commands as its command table registers them: per name, how the row runs, the
// record of its arguments and that record's members (a member the core may go without is
// optional), the records those members hold (`records`), and its answer: a JSON kind or a
// record with its members' kinds ("null" for one the core may leave null; a member marked
// optional is left out while empty) or the records they hold, as a list or nullable. Written
// by the command tests (tests/app/commands/contract_test.cpp) from the types the rows read
// and answer; do not edit. backend/contract.ts holds the page's `Commands` to it.
export interface CoreCommands {
  add_download: {
    kind: "blocking";
    args: "Req";
    members: { req: object };
    records: { req: { record: "AddRequest"; members: { category: "null"; cookies: "null"; description: "null"; duplicateAction: "null"; fileName: "null"; headers: "null"; kind: "null"; maxConnections: "null"; mediaAudio: "null"; mediaAudioOnly: "boolean"; mediaLabel: "null"; mediaVariant: "null"; mime: "null"; pageUrl: "null"; password: "null"; playWhileDownloading: "boolean"; postData: "null"; queueId: "null"; referer: "null"; rememberDir: "boolean"; saveDir: "null"; sizeHint: "null"; startNow: "boolean"; url: "string"; user: "null"; userAgent: "null" } } };
    answer: { kind: "number" };
  };
  add_links: {
    kind: "blocking";
    args: "Req";
    members: { req: object };
    records: { req: { record: "AddLinksRequest"; members: { category: "null"; duplicateAction: "null"; pendingId: "number"; queueId: "null"; saveDir: "null"; startNow: "boolean"; urls: "array" } } };
    answer: { kind: "number"; list: true };
  };
  app_info: {
    kind: "blocking";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { record: "AppInfo"; members: { canUpdate: "boolean"; dataDir: "string"; dbPath: "string"; ffmpegFound: "boolean"; ffmpegPath: "null"; name: "string"; os: "string"; sendsUsageReports: "boolean"; version: "string" } };
  };
  batch_expand: {
    kind: "plain";
    args: "Req";
    members: { req: object };
    records: {};
    answer: { kind: "string"; list: true };
  };
  cancel_pending: {
    kind: "plain";
    args: "IdArgs";
    members: { id: number };
    records: {};
    answer: { kind: "null" };
  };
  cancel_pending_links: {
    kind: "plain";
    args: "IdArgs";
    members: { id: number };
    records: {};
    answer: { kind: "null" };
  };
  cancel_update: {
    kind: "plain";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { kind: "boolean" };
  };
  cancel_when_done: {
    kind: "plain";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { kind: "null" };
  };
  check_folder: {
    kind: "async";
    args: "PathArgs";
    members: { path: string };
    records: {};
    answer: { record: "FolderCheck"; members: { error: "null"; freeBytes: "null"; problem: "null" } };
  };
  check_for_update: {
    kind: "async";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { record: "UpdateInfo"; members: { changelog: "null"; current: "string"; date: "null"; notes: "string"; version: "string" }; nullable: true };
  };
  check_links: {
    kind: "blocking";
    args: "Req";
    members: { req: object };
    records: { req: { record: "AddLinksRequest"; members: { category: "null"; duplicateAction: "null"; pendingId: "number"; queueId: "null"; saveDir: "null"; startNow: "boolean"; urls: "array" } } };
    answer: { record: "LinkClash"; members: { duplicateOf: "null"; fileExists: "boolean"; url: "string" }; list: true };
  };
  check_service_status: {
    kind: "async";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { record: "ServiceLock"; members: { appVersion: "string"; checkedAt: "null"; enabled: "boolean"; lastError: "null"; locked: "boolean"; message: "null"; minVersion: "null"; reason: "null"; title: "null"; updateUrl: "null" } };
  };
  close_window: {
    kind: "async";
    args: "LabelArgs";
    members: { label: string };
    records: {};
    answer: { kind: "null" };
  };
  confirm_pending: {
    kind: "blocking";
    args: "ConfirmArgs";
    members: { id: number; req: object };
    records: { req: { record: "AddRequest"; members: { category: "null"; cookies: "null"; description: "null"; duplicateAction: "null"; fileName: "null"; headers: "null"; kind: "null"; maxConnections: "null"; mediaAudio: "null"; mediaAudioOnly: "boolean"; mediaLabel: "null"; mediaVariant: "null"; mime: "null"; pageUrl: "null"; password: "null"; playWhileDownloading: "boolean"; postData: "null"; queueId: "null"; referer: "null"; rememberDir: "boolean"; saveDir: "null"; sizeHint: "null"; startNow: "boolean"; url: "string"; user: "null"; userAgent: "null" } } };
    answer: { kind: "number" };
  };
  create_queue: {
    kind: "blocking";
    args: "NameArgs";
    members: { name: string };
    records: {};
    answer: { record: "Queue"; members: { builtin: "boolean"; filesAtOnce: "number"; id: "string"; items: "array"; maxRetries: "number"; name: "string"; running: "boolean"; schedule: { record: "QueueSchedule"; members: { days: "array"; mode: "string"; onceDate: "null"; repeatEnabled: "boolean"; repeatEveryMinutes: "number"; startEnabled: "boolean"; startTime: "string"; stopEnabled: "boolean"; stopTime: "string"; wakeToStart: "boolean" } }; startOnLaunch: "boolean"; syncEveryMinutes: "null"; whenDone: { record: "WhenDone"; members: { action: "string"; force: "boolean" } } } };
  };
  delete_completed: {
    kind: "async";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { kind: "number" };
  };
  delete_downloads: {
    kind: "async";
    args: "DeleteArgs";
    members: { deleteFiles: boolean; ids: unknown[] };
    records: {};
    answer: { kind: "null" };
  };
  delete_orphan_parts: {
    kind: "async";
    args: "PathsArgs";
    members: { paths: unknown[] };
    records: {};
    answer: { kind: "number" };
  };
  delete_queue: {
    kind: "blocking";
    args: "QueueIdArgs";
    members: { id: string };
    records: {};
    answer: { kind: "null" };
  };
  export_list: {
    kind: "blocking";
    args: "ExportListArgs";
    members: { format: string; ids: unknown[]; path: string };
    records: {};
    answer: { kind: "number" };
  };
  export_settings: {
    kind: "blocking";
    args: "PathArgs";
    members: { path: string };
    records: {};
    answer: { kind: "null" };
  };
  find_orphan_parts: {
    kind: "async";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { record: "OrphanPart"; members: { modified: "null"; path: "string"; size: "number" }; list: true };
  };
  get_download: {
    kind: "blocking";
    args: "IdArgs";
    members: { id: number };
    records: {};
    answer: { record: "DownloadDetail"; members: { addedAt: "number"; category: "string"; completedAt: "null"; completion: { record: "CompletionOptions"; members: { action: "string"; force: "boolean"; showCompleteDialog: "boolean" } }; connections: "number"; description: "string"; downloaded: "number"; error: "null"; errorArgs: "null"; errorCode: "null"; eta: "null"; fileName: "string"; finalUrl: "null"; hasCookies: "boolean"; hasPostData: "boolean"; id: "number"; kind: "string"; lastTryAt: "null"; log: "array"; maxConnections: "number"; mediaLabel: "null"; mime: "null"; nextTryAt: "null"; queueId: "null"; referer: "null"; resumable: "null"; saveDir: "string"; savePath: "string"; segments: { record: "SegmentRow"; members: { active: "boolean"; downloaded: "number"; end: "null"; index: "number"; message?: "string"; messageArgs?: "object"; messageCode?: "string"; speed: "number"; start: "number"; state: "string"; stateCode: "string"; waitUntil: "null" }; list: true }; size: "null"; speed: "number"; speedLimit: "null"; stage: "null"; status: "string"; url: "string"; user: "null"; userAgent: "null" } };
  };
  get_pending: {
    kind: "plain";
    args: "IdArgs";
    members: { id: number };
    records: {};
    answer: { record: "PendingAdd"; members: { fileName: "null"; hasCookies: "boolean"; id: "number"; kind: "null"; mime: "null"; pageTitle: "null"; pageUrl: "null"; referer: "null"; refreshTarget: "null"; size: "null"; source: "string"; url: "string" } };
  };
  get_pending_links: {
    kind: "plain";
    args: "IdArgs";
    members: { id: number };
    records: {};
    answer: { record: "PendingLinks"; members: { id: "number"; links: { record: "PendingLink"; members: { ext: "string"; fileName: "string"; size: "null"; text: "string"; url: "string" }; list: true }; pageUrl: "null"; referer: "null"; source: "string" } };
  };
  get_settings: {
    kind: "plain";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { record: "Settings"; members: { antivirus: { record: "Antivirus"; members: { args: "string"; enabled: "boolean"; program: "string" } }; captureEnabled: "boolean"; captureExtensions: "array"; captureMinSizeKb: "number"; categories: { record: "Category"; members: { builtin: "boolean"; extensions: "array"; id: "string"; name: "string"; saveDir: "string"; sites: "array" }; list: true }; checkForUpdates: "boolean"; closeToTray: "boolean"; confirmDelete: "boolean"; defaultSaveDir: "string"; doubleClickAction: "string"; duplicateAction: "string"; excludedSites: "array"; ffmpegPath: "string"; forceKey: "string"; ignoreCertErrors: "boolean"; keepAwake: "boolean"; language: "string"; launchOnStartup: "boolean"; markDownloadedFiles: "boolean"; maxConnections: "number"; maxRetries: "number"; mediaMinSizeKb: "number"; monitorClipboard: "boolean"; notifications: "boolean"; proxy: { record: "ProxySettings"; members: { bypass: "string"; ftp: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; http: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; https: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; mode: "string"; pacUrl: "string"; socks: { record: "SocksServer"; members: { host: "string"; password: "string"; port: "number"; remoteDns: "boolean"; user: "string"; version: "number" }; nullable: true } } }; quota: { record: "Quota"; members: { enabled: "boolean"; hours: "number"; mb: "number" } }; retryDelaySecs: "number"; serverLimits: { record: "ServerLimit"; members: { maxConnections: "number"; pattern: "string" }; list: true }; setServerTime: "boolean"; showCompleteDialog: "boolean"; showFileInfoDialog: "boolean"; showProgressDialog: "boolean"; showVideoButton: "boolean"; siteLogins: { record: "SiteLogin"; members: { id: "string"; password: "string"; pattern: "string"; user: "string" }; list: true }; skipKey: "string"; sounds: { record: "Sounds"; members: { complete: "boolean"; completeFile: "string"; enabled: "boolean"; failed: "boolean"; failedFile: "string"; queueStart: "boolean"; queueStartFile: "string"; queueStop: "boolean"; queueStopFile: "string" } }; speedLimit: "number"; speedLimitEnabled: "boolean"; startMinimized: "boolean"; theme: "string"; timeoutSecs: "number"; toolbarStyle: "string"; ui: "object"; usageStats: "boolean"; useCategoryFolders: "boolean"; userAgent: "string"; videoButtonExcludedSites: "array"; ytdlpAutoUpdate: "boolean"; ytdlpPath: "string" } };
  };
  grabber_load_project: {
    kind: "async";
    args: "PathArgs";
    members: { path: string };
    records: {};
    answer: { record: "GrabberProject"; members: { concurrency: "number"; cookies: "null"; depth: "number"; excludePatterns: "array"; fileTypes: "array"; includePatterns: "array"; maxPages: "number"; maxSizeKb: "number"; minSizeKb: "number"; otherSitesDepth: "number"; password: "null"; sameSiteOnly: "boolean"; startUrl: "string"; user: "null" } };
  };
  grabber_save_project: {
    kind: "async";
    args: "GrabberSaveArgs";
    members: { path: string; project: object };
    records: {};
    answer: { kind: "string" };
  };
  grabber_start: {
    kind: "async";
    args: "GrabberProjectArgs";
    members: { project: object };
    records: {};
    answer: { kind: "number" };
  };
  grabber_state: {
    kind: "plain";
    args: "IdArgs";
    members: { id: number };
    records: {};
    answer: { record: "GrabberState"; members: { currentUrl: "null"; done: "boolean"; errors: "number"; files: { record: "GrabbedFile"; members: { ext: "string"; fileName: "string"; pageUrl: "string"; size: "null"; url: "string" }; list: true }; id: "number"; pagesExplored: "number"; pagesQueued: "number"; running: "boolean" } };
  };
  grabber_stop: {
    kind: "plain";
    args: "IdArgs";
    members: { id: number };
    records: {};
    answer: { kind: "null" };
  };
  import_dropped_files: {
    kind: "async";
    args: "ByteBody";
    members: {};
    records: {};
    answer: { record: "ImportResult"; members: { count: "number"; errors: { record: "ImportFileError"; members: { kind: "string"; message: "string"; name: "string" }; list: true }; files: "number"; filesWithLinks: "number"; pendingLinksId: "null"; truncated: "boolean" } };
  };
  import_link_files: {
    kind: "async";
    args: "PathsArgs";
    members: { paths: unknown[] };
    records: {};
    answer: { record: "ImportResult"; members: { count: "number"; errors: { record: "ImportFileError"; members: { kind: "string"; message: "string"; name: "string" }; list: true }; files: "number"; filesWithLinks: "number"; pendingLinksId: "null"; truncated: "boolean" } };
  };
  import_list: {
    kind: "blocking";
    args: "PathArgs";
    members: { path: string };
    records: {};
    answer: { record: "ImportListAnswer"; members: { count: "number"; pendingLinksId: "null" } };
  };
  import_settings: {
    kind: "blocking";
    args: "PathArgs";
    members: { path: string };
    records: {};
    answer: { record: "Settings"; members: { antivirus: { record: "Antivirus"; members: { args: "string"; enabled: "boolean"; program: "string" } }; captureEnabled: "boolean"; captureExtensions: "array"; captureMinSizeKb: "number"; categories: { record: "Category"; members: { builtin: "boolean"; extensions: "array"; id: "string"; name: "string"; saveDir: "string"; sites: "array" }; list: true }; checkForUpdates: "boolean"; closeToTray: "boolean"; confirmDelete: "boolean"; defaultSaveDir: "string"; doubleClickAction: "string"; duplicateAction: "string"; excludedSites: "array"; ffmpegPath: "string"; forceKey: "string"; ignoreCertErrors: "boolean"; keepAwake: "boolean"; language: "string"; launchOnStartup: "boolean"; markDownloadedFiles: "boolean"; maxConnections: "number"; maxRetries: "number"; mediaMinSizeKb: "number"; monitorClipboard: "boolean"; notifications: "boolean"; proxy: { record: "ProxySettings"; members: { bypass: "string"; ftp: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; http: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; https: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; mode: "string"; pacUrl: "string"; socks: { record: "SocksServer"; members: { host: "string"; password: "string"; port: "number"; remoteDns: "boolean"; user: "string"; version: "number" }; nullable: true } } }; quota: { record: "Quota"; members: { enabled: "boolean"; hours: "number"; mb: "number" } }; retryDelaySecs: "number"; serverLimits: { record: "ServerLimit"; members: { maxConnections: "number"; pattern: "string" }; list: true }; setServerTime: "boolean"; showCompleteDialog: "boolean"; showFileInfoDialog: "boolean"; showProgressDialog: "boolean"; showVideoButton: "boolean"; siteLogins: { record: "SiteLogin"; members: { id: "string"; password: "string"; pattern: "string"; user: "string" }; list: true }; skipKey: "string"; sounds: { record: "Sounds"; members: { complete: "boolean"; completeFile: "string"; enabled: "boolean"; failed: "boolean"; failedFile: "string"; queueStart: "boolean"; queueStartFile: "string"; queueStop: "boolean"; queueStopFile: "string" } }; speedLimit: "number"; speedLimitEnabled: "boolean"; startMinimized: "boolean"; theme: "string"; timeoutSecs: "number"; toolbarStyle: "string"; ui: "object"; usageStats: "boolean"; useCategoryFolders: "boolean"; userAgent: "string"; videoButtonExcludedSites: "array"; ytdlpAutoUpdate: "boolean"; ytdlpPath: "string" } };
  };
  install_in_firefox: {
    kind: "blocking";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { kind: "null" };
  };
  install_integration: {
    kind: "blocking";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { record: "IntegrationStatus"; members: { browsers: { record: "BrowserStatus"; members: { detected: "boolean"; extensionEnabled: "boolean"; extensionInstalled: "boolean"; id: "string"; manifestPath: "string"; name: "string"; present: "boolean"; registered: "boolean" }; list: true }; chromiumExtensionDir: "string"; connected: { record: "ConnectedBrowser"; members: { browser: "string"; extVersion: "string"; since: "number"; version: "string" }; list: true }; extensionFound: "boolean"; extensionId: "string"; fileManager: "boolean"; firefoxExtensionDir: "string"; firefoxXpiPath: "string"; hostBuildCommand: "string"; hostExists: "boolean"; hostPath: "string" } };
  };
  install_tool: {
    kind: "async";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { record: "ToolStatus"; members: { busy: "boolean"; found: "boolean"; installable: "boolean"; managed: "boolean"; name: "string"; path: "null"; version: "null" } };
  };
  install_update: {
    kind: "async";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { kind: "null" };
  };
  integration_status: {
    kind: "blocking";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { record: "IntegrationStatus"; members: { browsers: { record: "BrowserStatus"; members: { detected: "boolean"; extensionEnabled: "boolean"; extensionInstalled: "boolean"; id: "string"; manifestPath: "string"; name: "string"; present: "boolean"; registered: "boolean" }; list: true }; chromiumExtensionDir: "string"; connected: { record: "ConnectedBrowser"; members: { browser: "string"; extVersion: "string"; since: "number"; version: "string" }; list: true }; extensionFound: "boolean"; extensionId: "string"; fileManager: "boolean"; firefoxExtensionDir: "string"; firefoxXpiPath: "string"; hostBuildCommand: "string"; hostExists: "boolean"; hostPath: "string" } };
  };
  list_downloads: {
    kind: "plain";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { record: "DownloadInfo"; members: { addedAt: "number"; category: "string"; completedAt: "null"; connections: "number"; description: "string"; downloaded: "number"; error: "null"; errorArgs: "null"; errorCode: "null"; eta: "null"; fileName: "string"; finalUrl: "null"; id: "number"; kind: "string"; lastTryAt: "null"; maxConnections: "number"; mime: "null"; nextTryAt: "null"; queueId: "null"; referer: "null"; resumable: "null"; saveDir: "string"; savePath: "string"; size: "null"; speed: "number"; speedLimit: "null"; stage: "null"; status: "string"; url: "string" }; list: true };
  };
  list_queues: {
    kind: "plain";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { record: "Queue"; members: { builtin: "boolean"; filesAtOnce: "number"; id: "string"; items: "array"; maxRetries: "number"; name: "string"; running: "boolean"; schedule: { record: "QueueSchedule"; members: { days: "array"; mode: "string"; onceDate: "null"; repeatEnabled: "boolean"; repeatEveryMinutes: "number"; startEnabled: "boolean"; startTime: "string"; stopEnabled: "boolean"; stopTime: "string"; wakeToStart: "boolean" } }; startOnLaunch: "boolean"; syncEveryMinutes: "null"; whenDone: { record: "WhenDone"; members: { action: "string"; force: "boolean" } } }; list: true };
  };
  main_question: {
    kind: "async";
    args: "QuestionArgs";
    members: { open: boolean };
    records: {};
    answer: { kind: "null" };
  };
  media_players: {
    kind: "blocking";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { record: "MediaPlayerRow"; members: { name: "string"; path: "string" }; list: true };
  };
  move_download: {
    kind: "async";
    args: "MoveArgs";
    members: { id: number; newPath: string };
    records: {};
    answer: { record: "DownloadInfo"; members: { addedAt: "number"; category: "string"; completedAt: "null"; connections: "number"; description: "string"; downloaded: "number"; error: "null"; errorArgs: "null"; errorCode: "null"; eta: "null"; fileName: "string"; finalUrl: "null"; id: "number"; kind: "string"; lastTryAt: "null"; maxConnections: "number"; mime: "null"; nextTryAt: "null"; queueId: "null"; referer: "null"; resumable: "null"; saveDir: "string"; savePath: "string"; size: "null"; speed: "number"; speedLimit: "null"; stage: "null"; status: "string"; url: "string" } };
  };
  move_in_queue: {
    kind: "blocking";
    args: "MoveInQueueArgs";
    members: { direction: string; ids: unknown[]; queueId: string };
    records: {};
    answer: { kind: "null" };
  };
  new_pending_from_url: {
    kind: "plain";
    args: "NewPendingArgs";
    members: { extra?: unknown; url: string };
    records: { extra: { record: "PendingExtra"; members: { password: "null"; referer: "null"; user: "null" }; nullable: true } };
    answer: { kind: "number" };
  };
  new_pending_links: {
    kind: "plain";
    args: "NewLinksArgs";
    members: { sizes?: unknown; source: string; urls: unknown[] };
    records: {};
    answer: { kind: "number" };
  };
  open_extension_folder: {
    kind: "blocking";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { kind: "null" };
  };
  open_file: {
    kind: "blocking";
    args: "IdArgs";
    members: { id: number };
    records: {};
    answer: { kind: "null" };
  };
  open_folder: {
    kind: "blocking";
    args: "IdArgs";
    members: { id: number };
    records: {};
    answer: { kind: "null" };
  };
  open_window: {
    kind: "async";
    args: "OpenWindowArgs";
    members: { id?: unknown; kind: string };
    records: {};
    answer: { kind: "null" };
  };
  open_with: {
    kind: "blocking";
    args: "OpenWithArgs";
    members: { appPath: string; id: number };
    records: {};
    answer: { kind: "null" };
  };
  patch_settings: {
    kind: "blocking";
    args: "PatchArgs";
    members: { patch: object };
    records: {};
    answer: { record: "Settings"; members: { antivirus: { record: "Antivirus"; members: { args: "string"; enabled: "boolean"; program: "string" } }; captureEnabled: "boolean"; captureExtensions: "array"; captureMinSizeKb: "number"; categories: { record: "Category"; members: { builtin: "boolean"; extensions: "array"; id: "string"; name: "string"; saveDir: "string"; sites: "array" }; list: true }; checkForUpdates: "boolean"; closeToTray: "boolean"; confirmDelete: "boolean"; defaultSaveDir: "string"; doubleClickAction: "string"; duplicateAction: "string"; excludedSites: "array"; ffmpegPath: "string"; forceKey: "string"; ignoreCertErrors: "boolean"; keepAwake: "boolean"; language: "string"; launchOnStartup: "boolean"; markDownloadedFiles: "boolean"; maxConnections: "number"; maxRetries: "number"; mediaMinSizeKb: "number"; monitorClipboard: "boolean"; notifications: "boolean"; proxy: { record: "ProxySettings"; members: { bypass: "string"; ftp: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; http: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; https: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; mode: "string"; pacUrl: "string"; socks: { record: "SocksServer"; members: { host: "string"; password: "string"; port: "number"; remoteDns: "boolean"; user: "string"; version: "number" }; nullable: true } } }; quota: { record: "Quota"; members: { enabled: "boolean"; hours: "number"; mb: "number" } }; retryDelaySecs: "number"; serverLimits: { record: "ServerLimit"; members: { maxConnections: "number"; pattern: "string" }; list: true }; setServerTime: "boolean"; showCompleteDialog: "boolean"; showFileInfoDialog: "boolean"; showProgressDialog: "boolean"; showVideoButton: "boolean"; siteLogins: { record: "SiteLogin"; members: { id: "string"; password: "string"; pattern: "string"; user: "string" }; list: true }; skipKey: "string"; sounds: { record: "Sounds"; members: { complete: "boolean"; completeFile: "string"; enabled: "boolean"; failed: "boolean"; failedFile: "string"; queueStart: "boolean"; queueStartFile: "string"; queueStop: "boolean"; queueStopFile: "string" } }; speedLimit: "number"; speedLimitEnabled: "boolean"; startMinimized: "boolean"; theme: "string"; timeoutSecs: "number"; toolbarStyle: "string"; ui: "object"; usageStats: "boolean"; useCategoryFolders: "boolean"; userAgent: "string"; videoButtonExcludedSites: "array"; ytdlpAutoUpdate: "boolean"; ytdlpPath: "string" } };
  };
  pause_downloads: {
    kind: "blocking";
    args: "IdsArgs";
    members: { ids: unknown[] };
    records: {};
    answer: { kind: "null" };
  };
  pending_update: {
    kind: "plain";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { record: "UpdateInfo"; members: { changelog: "null"; current: "string"; date: "null"; notes: "string"; version: "string" }; nullable: true };
  };
  play_download: {
    kind: "async";
    args: "IdArgs";
    members: { id: number };
    records: {};
    answer: { kind: "null" };
  };
  play_info: {
    kind: "async";
    args: "IdArgs";
    members: { id: number };
    records: {};
    answer: { record: "PlayInfo"; members: { audio: "array"; audioOnly: "boolean"; external: "null"; externalAudio: "null"; mode: "string"; name: "string"; video: "array" } };
  };
  play_probe: {
    kind: "async";
    args: "IdArgs";
    members: { id: number };
    records: {};
    answer: { record: "MediaProbe"; members: { audio: { record: "Track"; members: { channels: "null"; codec: "string"; codecString: "null"; commentary: "boolean"; default: "boolean"; described: "boolean"; forced: "boolean"; hdr: "null"; index: "number"; language: "null"; sdh: "boolean"; text: "boolean"; title: "null" }; list: true }; canEncodeVideo: "boolean"; duration: "null"; subtitles: { record: "Track"; members: { channels: "null"; codec: "string"; codecString: "null"; commentary: "boolean"; default: "boolean"; described: "boolean"; forced: "boolean"; hdr: "null"; index: "number"; language: "null"; sdh: "boolean"; text: "boolean"; title: "null" }; list: true }; video: { record: "Track"; members: { channels: "null"; codec: "string"; codecString: "null"; commentary: "boolean"; default: "boolean"; described: "boolean"; forced: "boolean"; hdr: "null"; index: "number"; language: "null"; sdh: "boolean"; text: "boolean"; title: "null" }; nullable: true } } };
  };
  play_remux: {
    kind: "async";
    args: "PlayRemuxArgs";
    members: { id: number; request: object };
    records: {};
    answer: { record: "RemuxStart"; members: { run: "number"; urls: "array" } };
  };
  play_sound: {
    kind: "blocking";
    args: "SoundArgs";
    members: { file?: unknown; kind: string };
    records: {};
    answer: { kind: "null" };
  };
  play_status: {
    kind: "blocking";
    args: "IdArgs";
    members: { id: number };
    records: {};
    answer: { record: "PlayStatus"; members: { canSeekAhead: "boolean"; downloaded: "number"; error: "null"; eta: "null"; ranges: "array"; size: "null"; speed: "number"; stage: "null"; status: "string" } };
  };
  play_subtitles: {
    kind: "blocking";
    args: "PlaySubtitlesArgs";
    members: { from: number; id: number; run: number; stream: number };
    records: {};
    answer: { record: "Subtitles"; members: { cues: { record: "SubtitleCue"; members: { end: "number"; start: "number"; text: "string" }; list: true }; next: "number" } };
  };
  play_with: {
    kind: "async";
    args: "PlayWithProgramArgs";
    members: { appPath: string; id: number };
    records: {};
    answer: { kind: "null" };
  };
  probe_pending: {
    kind: "async";
    args: "IdArgs";
    members: { id: number };
    records: {};
    answer: { record: "ProbeResult"; members: { category: "string"; duplicateOf: "null"; fileExists: "boolean"; fileName: "string"; finalUrl: "string"; kind: "string"; media: "null"; mime: "null"; needsTool: "null"; photos?: "array"; resumable: "boolean"; saveDir: "string"; size: "null"; url: "string"; warning: "null"; warningArgs: "null"; warningCode: "null" } };
  };
  probe_url: {
    kind: "async";
    args: "Req";
    members: { req: object };
    records: { req: { record: "ProbeRequest"; members: { cookies: "null"; headers: "null"; kind: "null"; password: "null"; postData: "null"; referer: "null"; url: "string"; user: "null"; userAgent: "null" } } };
    answer: { record: "ProbeResult"; members: { category: "string"; duplicateOf: "null"; fileExists: "boolean"; fileName: "string"; finalUrl: "string"; kind: "string"; media: "null"; mime: "null"; needsTool: "null"; photos?: "array"; resumable: "boolean"; saveDir: "string"; size: "null"; url: "string"; warning: "null"; warningArgs: "null"; warningCode: "null" } };
  };
  quit_app: {
    kind: "async";
    args: "QuitArgs";
    members: { confirmed?: unknown };
    records: {};
    answer: { kind: "null" };
  };
  read_clipboard_text: {
    kind: "async";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { kind: "string" };
  };
  redownload: {
    kind: "async";
    args: "IdArgs";
    members: { id: number };
    records: {};
    answer: { kind: "null" };
  };
  refresh_address: {
    kind: "plain";
    args: "IdArgs";
    members: { id: number };
    records: {};
    answer: { kind: "null" };
  };
  release_main_window: {
    kind: "plain";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { kind: "null" };
  };
  reset_settings: {
    kind: "blocking";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { record: "Settings"; members: { antivirus: { record: "Antivirus"; members: { args: "string"; enabled: "boolean"; program: "string" } }; captureEnabled: "boolean"; captureExtensions: "array"; captureMinSizeKb: "number"; categories: { record: "Category"; members: { builtin: "boolean"; extensions: "array"; id: "string"; name: "string"; saveDir: "string"; sites: "array" }; list: true }; checkForUpdates: "boolean"; closeToTray: "boolean"; confirmDelete: "boolean"; defaultSaveDir: "string"; doubleClickAction: "string"; duplicateAction: "string"; excludedSites: "array"; ffmpegPath: "string"; forceKey: "string"; ignoreCertErrors: "boolean"; keepAwake: "boolean"; language: "string"; launchOnStartup: "boolean"; markDownloadedFiles: "boolean"; maxConnections: "number"; maxRetries: "number"; mediaMinSizeKb: "number"; monitorClipboard: "boolean"; notifications: "boolean"; proxy: { record: "ProxySettings"; members: { bypass: "string"; ftp: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; http: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; https: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; mode: "string"; pacUrl: "string"; socks: { record: "SocksServer"; members: { host: "string"; password: "string"; port: "number"; remoteDns: "boolean"; user: "string"; version: "number" }; nullable: true } } }; quota: { record: "Quota"; members: { enabled: "boolean"; hours: "number"; mb: "number" } }; retryDelaySecs: "number"; serverLimits: { record: "ServerLimit"; members: { maxConnections: "number"; pattern: "string" }; list: true }; setServerTime: "boolean"; showCompleteDialog: "boolean"; showFileInfoDialog: "boolean"; showProgressDialog: "boolean"; showVideoButton: "boolean"; siteLogins: { record: "SiteLogin"; members: { id: "string"; password: "string"; pattern: "string"; user: "string" }; list: true }; skipKey: "string"; sounds: { record: "Sounds"; members: { complete: "boolean"; completeFile: "string"; enabled: "boolean"; failed: "boolean"; failedFile: "string"; queueStart: "boolean"; queueStartFile: "string"; queueStop: "boolean"; queueStopFile: "string" } }; speedLimit: "number"; speedLimitEnabled: "boolean"; startMinimized: "boolean"; theme: "string"; timeoutSecs: "number"; toolbarStyle: "string"; ui: "object"; usageStats: "boolean"; useCategoryFolders: "boolean"; userAgent: "string"; videoButtonExcludedSites: "array"; ytdlpAutoUpdate: "boolean"; ytdlpPath: "string" } };
  };
  resume_all: {
    kind: "blocking";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { kind: "null" };
  };
  save_settings: {
    kind: "blocking";
    args: "SettingsArgs";
    members: { settings: object };
    records: { settings: { record: "Settings"; members: { antivirus: { record: "Antivirus"; members: { args: "string"; enabled: "boolean"; program: "string" } }; captureEnabled: "boolean"; captureExtensions: "array"; captureMinSizeKb: "number"; categories: { record: "Category"; members: { builtin: "boolean"; extensions: "array"; id: "string"; name: "string"; saveDir: "string"; sites: "array" }; list: true }; checkForUpdates: "boolean"; closeToTray: "boolean"; confirmDelete: "boolean"; defaultSaveDir: "string"; doubleClickAction: "string"; duplicateAction: "string"; excludedSites: "array"; ffmpegPath: "string"; forceKey: "string"; ignoreCertErrors: "boolean"; keepAwake: "boolean"; language: "string"; launchOnStartup: "boolean"; markDownloadedFiles: "boolean"; maxConnections: "number"; maxRetries: "number"; mediaMinSizeKb: "number"; monitorClipboard: "boolean"; notifications: "boolean"; proxy: { record: "ProxySettings"; members: { bypass: "string"; ftp: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; http: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; https: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; mode: "string"; pacUrl: "string"; socks: { record: "SocksServer"; members: { host: "string"; password: "string"; port: "number"; remoteDns: "boolean"; user: "string"; version: "number" }; nullable: true } } }; quota: { record: "Quota"; members: { enabled: "boolean"; hours: "number"; mb: "number" } }; retryDelaySecs: "number"; serverLimits: { record: "ServerLimit"; members: { maxConnections: "number"; pattern: "string" }; list: true }; setServerTime: "boolean"; showCompleteDialog: "boolean"; showFileInfoDialog: "boolean"; showProgressDialog: "boolean"; showVideoButton: "boolean"; siteLogins: { record: "SiteLogin"; members: { id: "string"; password: "string"; pattern: "string"; user: "string" }; list: true }; skipKey: "string"; sounds: { record: "Sounds"; members: { complete: "boolean"; completeFile: "string"; enabled: "boolean"; failed: "boolean"; failedFile: "string"; queueStart: "boolean"; queueStartFile: "string"; queueStop: "boolean"; queueStopFile: "string" } }; speedLimit: "number"; speedLimitEnabled: "boolean"; startMinimized: "boolean"; theme: "string"; timeoutSecs: "number"; toolbarStyle: "string"; ui: "object"; usageStats: "boolean"; useCategoryFolders: "boolean"; userAgent: "string"; videoButtonExcludedSites: "array"; ytdlpAutoUpdate: "boolean"; ytdlpPath: "string" } } };
    answer: { record: "Settings"; members: { antivirus: { record: "Antivirus"; members: { args: "string"; enabled: "boolean"; program: "string" } }; captureEnabled: "boolean"; captureExtensions: "array"; captureMinSizeKb: "number"; categories: { record: "Category"; members: { builtin: "boolean"; extensions: "array"; id: "string"; name: "string"; saveDir: "string"; sites: "array" }; list: true }; checkForUpdates: "boolean"; closeToTray: "boolean"; confirmDelete: "boolean"; defaultSaveDir: "string"; doubleClickAction: "string"; duplicateAction: "string"; excludedSites: "array"; ffmpegPath: "string"; forceKey: "string"; ignoreCertErrors: "boolean"; keepAwake: "boolean"; language: "string"; launchOnStartup: "boolean"; markDownloadedFiles: "boolean"; maxConnections: "number"; maxRetries: "number"; mediaMinSizeKb: "number"; monitorClipboard: "boolean"; notifications: "boolean"; proxy: { record: "ProxySettings"; members: { bypass: "string"; ftp: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; http: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; https: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; mode: "string"; pacUrl: "string"; socks: { record: "SocksServer"; members: { host: "string"; password: "string"; port: "number"; remoteDns: "boolean"; user: "string"; version: "number" }; nullable: true } } }; quota: { record: "Quota"; members: { enabled: "boolean"; hours: "number"; mb: "number" } }; retryDelaySecs: "number"; serverLimits: { record: "ServerLimit"; members: { maxConnections: "number"; pattern: "string" }; list: true }; setServerTime: "boolean"; showCompleteDialog: "boolean"; showFileInfoDialog: "boolean"; showProgressDialog: "boolean"; showVideoButton: "boolean"; siteLogins: { record: "SiteLogin"; members: { id: "string"; password: "string"; pattern: "string"; user: "string" }; list: true }; skipKey: "string"; sounds: { record: "Sounds"; members: { complete: "boolean"; completeFile: "string"; enabled: "boolean"; failed: "boolean"; failedFile: "string"; queueStart: "boolean"; queueStartFile: "string"; queueStop: "boolean"; queueStopFile: "string" } }; speedLimit: "number"; speedLimitEnabled: "boolean"; startMinimized: "boolean"; theme: "string"; timeoutSecs: "number"; toolbarStyle: "string"; ui: "object"; usageStats: "boolean"; useCategoryFolders: "boolean"; userAgent: "string"; videoButtonExcludedSites: "array"; ytdlpAutoUpdate: "boolean"; ytdlpPath: "string" } };
  };
  selftest_eval: {
    kind: "plain";
    args: "EvalArgs";
    members: { js: string; label: string };
    records: {};
    answer: { kind: "null" };
  };
  selftest_plant_orphan: {
    kind: "blocking";
    args: "PlantArgs";
    members: { name: string };
    records: {};
    answer: { kind: "string" };
  };
  selftest_report: {
    kind: "blocking";
    args: "ReportArgs";
    members: { report: object };
    records: {};
    answer: { kind: "string" };
  };
  service_lock: {
    kind: "plain";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { record: "ServiceLock"; members: { appVersion: "string"; checkedAt: "null"; enabled: "boolean"; lastError: "null"; locked: "boolean"; message: "null"; minVersion: "null"; reason: "null"; title: "null"; updateUrl: "null" } };
  };
  set_queue: {
    kind: "blocking";
    args: "SetQueueArgs";
    members: { ids: unknown[]; queueId?: unknown };
    records: {};
    answer: { kind: "null" };
  };
  set_ui_language: {
    kind: "plain";
    args: "LanguageArgs";
    members: { code: string };
    records: {};
    answer: { kind: "null" };
  };
  start_downloads: {
    kind: "blocking";
    args: "IdsArgs";
    members: { ids: unknown[] };
    records: {};
    answer: { kind: "null" };
  };
  start_queue: {
    kind: "blocking";
    args: "QueueIdArgs";
    members: { id: string };
    records: {};
    answer: { kind: "null" };
  };
  stop_all: {
    kind: "blocking";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { kind: "null" };
  };
  stop_queue: {
    kind: "blocking";
    args: "QueueIdArgs";
    members: { id: string };
    records: {};
    answer: { kind: "null" };
  };
  tool_status: {
    kind: "async";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { record: "ToolStatus"; members: { busy: "boolean"; found: "boolean"; installable: "boolean"; managed: "boolean"; name: "string"; path: "null"; version: "null" } };
  };
  update_download: {
    kind: "async";
    args: "UpdateArgs";
    members: { id: number; patch: object };
    records: {};
    answer: { record: "DownloadInfo"; members: { addedAt: "number"; category: "string"; completedAt: "null"; connections: "number"; description: "string"; downloaded: "number"; error: "null"; errorArgs: "null"; errorCode: "null"; eta: "null"; fileName: "string"; finalUrl: "null"; id: "number"; kind: "string"; lastTryAt: "null"; maxConnections: "number"; mime: "null"; nextTryAt: "null"; queueId: "null"; referer: "null"; resumable: "null"; saveDir: "string"; savePath: "string"; size: "null"; speed: "number"; speedLimit: "null"; stage: "null"; status: "string"; url: "string" } };
  };
  update_queue: {
    kind: "blocking";
    args: "QueueArgs";
    members: { queue: object };
    records: { queue: { record: "Queue"; members: { builtin: "boolean"; filesAtOnce: "number"; id: "string"; items: "array"; maxRetries: "number"; name: "string"; running: "boolean"; schedule: { record: "QueueSchedule"; members: { days: "array"; mode: "string"; onceDate: "null"; repeatEnabled: "boolean"; repeatEveryMinutes: "number"; startEnabled: "boolean"; startTime: "string"; stopEnabled: "boolean"; stopTime: "string"; wakeToStart: "boolean" } }; startOnLaunch: "boolean"; syncEveryMinutes: "null"; whenDone: { record: "WhenDone"; members: { action: "string"; force: "boolean" } } } } };
    answer: { record: "Queue"; members: { builtin: "boolean"; filesAtOnce: "number"; id: "string"; items: "array"; maxRetries: "number"; name: "string"; running: "boolean"; schedule: { record: "QueueSchedule"; members: { days: "array"; mode: "string"; onceDate: "null"; repeatEnabled: "boolean"; repeatEveryMinutes: "number"; startEnabled: "boolean"; startTime: "string"; stopEnabled: "boolean"; stopTime: "string"; wakeToStart: "boolean" } }; startOnLaunch: "boolean"; syncEveryMinutes: "null"; whenDone: { record: "WhenDone"; members: { action: "string"; force: "boolean" } } } };
  };
  update_tool: {
    kind: "async";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { record: "ToolStatus"; members: { busy: "boolean"; found: "boolean"; installable: "boolean"; managed: "boolean"; name: "string"; path: "null"; version: "null" } };
  };
  wake_timer_state: {
    kind: "plain";
    args: "NoArgs";
    members: {};
    records: {};
    answer: { record: "WakeTimerState"; members: { refused: "null" } };
  };
  zip_preview: {
    kind: "async";
    args: "IdArgs";
    members: { id: number };
    records: {};
    answer: { record: "ZipListing"; members: { comment: "string"; entries: { record: "ZipEntry"; members: { compressedSize: "number"; isDir: "boolean"; modified: "null"; name: "string"; size: "number" }; list: true }; totalSize: "number" } };
  };
}

// The events the core sends, per name the record of its payload as above ("null" for one
// that carries nothing). backend/contract.ts holds the page's `Events` to it.
export interface CoreEvents {
  "downloads-changed": { record: "DownloadsChanged"; members: { items: { record: "DownloadInfo"; members: { addedAt: "number"; category: "string"; completedAt: "null"; connections: "number"; description: "string"; downloaded: "number"; error: "null"; errorArgs: "null"; errorCode: "null"; eta: "null"; fileName: "string"; finalUrl: "null"; id: "number"; kind: "string"; lastTryAt: "null"; maxConnections: "number"; mime: "null"; nextTryAt: "null"; queueId: "null"; referer: "null"; resumable: "null"; saveDir: "string"; savePath: "string"; size: "null"; speed: "number"; speedLimit: "null"; stage: "null"; status: "string"; url: "string" }; list: true }; removed: "array" } };
  "queues-changed": { record: "Queue"; members: { builtin: "boolean"; filesAtOnce: "number"; id: "string"; items: "array"; maxRetries: "number"; name: "string"; running: "boolean"; schedule: { record: "QueueSchedule"; members: { days: "array"; mode: "string"; onceDate: "null"; repeatEnabled: "boolean"; repeatEveryMinutes: "number"; startEnabled: "boolean"; startTime: "string"; stopEnabled: "boolean"; stopTime: "string"; wakeToStart: "boolean" } }; startOnLaunch: "boolean"; syncEveryMinutes: "null"; whenDone: { record: "WhenDone"; members: { action: "string"; force: "boolean" } } }; list: true };
  "settings-changed": { record: "Settings"; members: { antivirus: { record: "Antivirus"; members: { args: "string"; enabled: "boolean"; program: "string" } }; captureEnabled: "boolean"; captureExtensions: "array"; captureMinSizeKb: "number"; categories: { record: "Category"; members: { builtin: "boolean"; extensions: "array"; id: "string"; name: "string"; saveDir: "string"; sites: "array" }; list: true }; checkForUpdates: "boolean"; closeToTray: "boolean"; confirmDelete: "boolean"; defaultSaveDir: "string"; doubleClickAction: "string"; duplicateAction: "string"; excludedSites: "array"; ffmpegPath: "string"; forceKey: "string"; ignoreCertErrors: "boolean"; keepAwake: "boolean"; language: "string"; launchOnStartup: "boolean"; markDownloadedFiles: "boolean"; maxConnections: "number"; maxRetries: "number"; mediaMinSizeKb: "number"; monitorClipboard: "boolean"; notifications: "boolean"; proxy: { record: "ProxySettings"; members: { bypass: "string"; ftp: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; http: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; https: { record: "ProxyServer"; members: { host: "string"; password: "string"; port: "number"; user: "string" }; nullable: true }; mode: "string"; pacUrl: "string"; socks: { record: "SocksServer"; members: { host: "string"; password: "string"; port: "number"; remoteDns: "boolean"; user: "string"; version: "number" }; nullable: true } } }; quota: { record: "Quota"; members: { enabled: "boolean"; hours: "number"; mb: "number" } }; retryDelaySecs: "number"; serverLimits: { record: "ServerLimit"; members: { maxConnections: "number"; pattern: "string" }; list: true }; setServerTime: "boolean"; showCompleteDialog: "boolean"; showFileInfoDialog: "boolean"; showProgressDialog: "boolean"; showVideoButton: "boolean"; siteLogins: { record: "SiteLogin"; members: { id: "string"; password: "string"; pattern: "string"; user: "string" }; list: true }; skipKey: "string"; sounds: { record: "Sounds"; members: { complete: "boolean"; completeFile: "string"; enabled: "boolean"; failed: "boolean"; failedFile: "string"; queueStart: "boolean"; queueStartFile: "string"; queueStop: "boolean"; queueStopFile: "string" } }; speedLimit: "number"; speedLimitEnabled: "boolean"; startMinimized: "boolean"; theme: "string"; timeoutSecs: "number"; toolbarStyle: "string"; ui: "object"; usageStats: "boolean"; useCategoryFolders: "boolean"; userAgent: "string"; videoButtonExcludedSites: "array"; ytdlpAutoUpdate: "boolean"; ytdlpPath: "string" } };
  "integration-changed": { record: "IntegrationStatus"; members: { browsers: { record: "BrowserStatus"; members: { detected: "boolean"; extensionEnabled: "boolean"; extensionInstalled: "boolean"; id: "string"; manifestPath: "string"; name: "string"; present: "boolean"; registered: "boolean" }; list: true }; chromiumExtensionDir: "string"; connected: { record: "ConnectedBrowser"; members: { browser: "string"; extVersion: "string"; since: "number"; version: "string" }; list: true }; extensionFound: "boolean"; extensionId: "string"; fileManager: "boolean"; firefoxExtensionDir: "string"; firefoxXpiPath: "string"; hostBuildCommand: "string"; hostExists: "boolean"; hostPath: "string" } };
  "when-done-countdown": { record: "WhenDoneCountdown"; members: { action: "null"; queueName: "string"; secondsLeft: "number" } };
  "toast": { record: "Toast"; members: { args: "object"; code: "string"; level: "string"; message: "string" } };
  "menu-action": { record: "MenuAction"; members: { action: "string" } };
  "grabber-changed": { record: "GrabberState"; members: { currentUrl: "null"; done: "boolean"; errors: "number"; files: { record: "GrabbedFile"; members: { ext: "string"; fileName: "string"; pageUrl: "string"; size: "null"; url: "string" }; list: true }; id: "number"; pagesExplored: "number"; pagesQueued: "number"; running: "boolean" } };
  "service-lock-changed": { record: "ServiceLock"; members: { appVersion: "string"; checkedAt: "null"; enabled: "boolean"; lastError: "null"; locked: "boolean"; message: "null"; minVersion: "null"; reason: "null"; title: "null"; updateUrl: "null" } };
  "update-available": { record: "UpdateInfo"; members: { changelog: "null"; current: "string"; date: "null"; notes: "string"; version: "string" } };
  "update-progress": { record: "UpdateProgress"; members: { downloaded: "number"; installing: "boolean"; total: "null" } };
  "tool-progress": { record: "ToolProgress"; members: { downloaded: "number"; tool: "string"; total: "null" } };
  "wake-timer-refused": { record: "WakeTimerRefused"; members: { reason: "string" } };
  "release-request": { kind: "null" };
  "zorv-player-closing": { kind: "null" };
}

// The notices the core sends by code, with the names of the arguments their sentences take.
// lib/errors.ts words each of them.
export const CORE_NOTICES = {
  actionFailed: ["error"],
  addressUpdated: ["name"],
  leftToBrowser: ["name", "error"],
  passwordNotStored: ["target", "error"],
  quotaReached: ["mb", "hours"],
  refreshAddress: [],
  settingsNotSaved: ["error"],
} as const;
export type CoreNotices = typeof CORE_NOTICES;

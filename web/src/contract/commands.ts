// The core's commands as its command table registers them: per name, how the row runs, the
// record of its arguments and that record's members (a member the core may go without is
// optional), and its answer: a JSON kind or a record with its members' kinds ("null" for one
// the core may leave null; a member marked optional is left out while empty), as a list or
// nullable; `unchecked` where the row has not declared it. Written by the command tests
// (tests/app/commands/contract_test.cpp); do not edit. backend/contract.ts holds the page's
// `Commands` to it.
export interface CoreCommands {
  add_download: {
    kind: "blocking";
    args: "Req";
    members: { req: object };
    answer: { kind: "number" };
  };
  add_links: {
    kind: "blocking";
    args: "Req";
    members: { req: object };
    answer: { kind: "number"; list: true };
  };
  app_info: {
    kind: "blocking";
    args: "NoArgs";
    members: {};
    answer: { record: "AppInfo"; members: { canUpdate: "boolean"; dataDir: "string"; dbPath: "string"; ffmpegFound: "boolean"; ffmpegPath: "null"; name: "string"; os: "string"; sendsUsageReports: "boolean"; version: "string" } };
  };
  batch_expand: {
    kind: "plain";
    args: "Req";
    members: { req: object };
    answer: { kind: "string"; list: true };
  };
  cancel_pending: {
    kind: "plain";
    args: "IdArgs";
    members: { id: number };
    answer: { kind: "null" };
  };
  cancel_pending_links: {
    kind: "plain";
    args: "IdArgs";
    members: { id: number };
    answer: { kind: "null" };
  };
  cancel_update: {
    kind: "plain";
    args: "NoArgs";
    members: {};
    answer: { kind: "boolean" };
  };
  cancel_when_done: {
    kind: "plain";
    args: "NoArgs";
    members: {};
    answer: { kind: "null" };
  };
  check_folder: {
    kind: "async";
    args: "PathArgs";
    members: { path: string };
    answer: { record: "FolderCheck"; members: { error: "null"; freeBytes: "null"; problem: "null" } };
  };
  check_for_update: {
    kind: "async";
    args: "NoArgs";
    members: {};
    answer: { record: "UpdateInfo"; members: { changelog: "null"; current: "string"; date: "null"; notes: "string"; version: "string" }; nullable: true };
  };
  check_links: {
    kind: "blocking";
    args: "Req";
    members: { req: object };
    answer: { record: "LinkClash"; members: { duplicateOf: "null"; fileExists: "boolean"; url: "string" }; list: true };
  };
  check_service_status: {
    kind: "async";
    args: "NoArgs";
    members: {};
    answer: { record: "ServiceLock"; members: { appVersion: "string"; checkedAt: "null"; enabled: "boolean"; lastError: "null"; locked: "boolean"; message: "null"; minVersion: "null"; reason: "null"; title: "null"; updateUrl: "null" } };
  };
  close_window: {
    kind: "async";
    args: "LabelArgs";
    members: { label: string };
    answer: { kind: "null" };
  };
  confirm_pending: {
    kind: "blocking";
    args: "ConfirmArgs";
    members: { id: number; req: object };
    answer: { kind: "number" };
  };
  create_queue: {
    kind: "blocking";
    args: "NameArgs";
    members: { name: string };
    answer: { record: "Queue"; members: { builtin: "boolean"; filesAtOnce: "number"; id: "string"; items: "array"; maxRetries: "number"; name: "string"; running: "boolean"; schedule: "object"; startOnLaunch: "boolean"; syncEveryMinutes: "null"; whenDone: "object" } };
  };
  delete_completed: {
    kind: "async";
    args: "NoArgs";
    members: {};
    answer: { kind: "number" };
  };
  delete_downloads: {
    kind: "async";
    args: "DeleteArgs";
    members: { deleteFiles: boolean; ids: unknown[] };
    answer: { kind: "null" };
  };
  delete_orphan_parts: {
    kind: "async";
    args: "PathsArgs";
    members: { paths: unknown[] };
    answer: { kind: "number" };
  };
  delete_queue: {
    kind: "blocking";
    args: "QueueIdArgs";
    members: { id: string };
    answer: { kind: "null" };
  };
  export_list: {
    kind: "blocking";
    args: "ExportListArgs";
    members: { format: string; ids: unknown[]; path: string };
    answer: { kind: "number" };
  };
  export_settings: {
    kind: "blocking";
    args: "PathArgs";
    members: { path: string };
    answer: { kind: "null" };
  };
  find_orphan_parts: {
    kind: "async";
    args: "NoArgs";
    members: {};
    answer: { record: "OrphanPart"; members: { modified: "null"; path: "string"; size: "number" }; list: true };
  };
  get_download: {
    kind: "blocking";
    args: "IdArgs";
    members: { id: number };
    answer: { record: ""; members: { addedAt: "number"; category: "string"; completedAt: "null"; completion: "object"; connections: "number"; description: "string"; downloaded: "number"; error: "null"; errorArgs: "null"; errorCode: "null"; eta: "null"; fileName: "string"; finalUrl: "null"; hasCookies: "boolean"; hasPostData: "boolean"; id: "number"; kind: "string"; lastTryAt: "null"; log: "array"; maxConnections: "number"; mediaLabel: "null"; mime: "null"; nextTryAt: "null"; queueId: "null"; referer: "null"; resumable: "null"; saveDir: "string"; savePath: "string"; segments: "array"; size: "null"; speed: "number"; speedLimit: "null"; stage: "null"; status: "string"; url: "string"; user: "null"; userAgent: "null" } };
  };
  get_pending: {
    kind: "plain";
    args: "IdArgs";
    members: { id: number };
    answer: { record: "PendingAdd"; members: { fileName: "null"; hasCookies: "boolean"; id: "number"; kind: "null"; mime: "null"; pageTitle: "null"; pageUrl: "null"; referer: "null"; refreshTarget: "null"; size: "null"; source: "string"; url: "string" } };
  };
  get_pending_links: {
    kind: "plain";
    args: "IdArgs";
    members: { id: number };
    answer: { record: "PendingLinks"; members: { id: "number"; links: "array"; pageUrl: "null"; referer: "null"; source: "string" } };
  };
  get_settings: {
    kind: "plain";
    args: "NoArgs";
    members: {};
    answer: { record: "Settings"; members: { antivirus: "object"; captureEnabled: "boolean"; captureExtensions: "array"; captureMinSizeKb: "number"; categories: "array"; checkForUpdates: "boolean"; closeToTray: "boolean"; confirmDelete: "boolean"; defaultSaveDir: "string"; doubleClickAction: "string"; duplicateAction: "string"; excludedSites: "array"; ffmpegPath: "string"; forceKey: "string"; ignoreCertErrors: "boolean"; keepAwake: "boolean"; language: "string"; launchOnStartup: "boolean"; markDownloadedFiles: "boolean"; maxConnections: "number"; maxRetries: "number"; mediaMinSizeKb: "number"; monitorClipboard: "boolean"; notifications: "boolean"; proxy: "object"; quota: "object"; retryDelaySecs: "number"; serverLimits: "array"; setServerTime: "boolean"; showCompleteDialog: "boolean"; showFileInfoDialog: "boolean"; showProgressDialog: "boolean"; showVideoButton: "boolean"; siteLogins: "array"; skipKey: "string"; sounds: "object"; speedLimit: "number"; speedLimitEnabled: "boolean"; startMinimized: "boolean"; theme: "string"; timeoutSecs: "number"; toolbarStyle: "string"; ui: "object"; usageStats: "boolean"; useCategoryFolders: "boolean"; userAgent: "string"; videoButtonExcludedSites: "array"; ytdlpAutoUpdate: "boolean"; ytdlpPath: "string" } };
  };
  grabber_load_project: {
    kind: "async";
    args: "PathArgs";
    members: { path: string };
    answer: { record: "GrabberProject"; members: { concurrency: "number"; cookies: "null"; depth: "number"; excludePatterns: "array"; fileTypes: "array"; includePatterns: "array"; maxPages: "number"; maxSizeKb: "number"; minSizeKb: "number"; otherSitesDepth: "number"; password: "null"; sameSiteOnly: "boolean"; startUrl: "string"; user: "null" } };
  };
  grabber_save_project: {
    kind: "async";
    args: "GrabberSaveArgs";
    members: { path: string; project: object };
    answer: { kind: "string" };
  };
  grabber_start: {
    kind: "async";
    args: "GrabberProjectArgs";
    members: { project: object };
    answer: { kind: "number" };
  };
  grabber_state: {
    kind: "plain";
    args: "IdArgs";
    members: { id: number };
    answer: { record: "GrabberState"; members: { currentUrl: "null"; done: "boolean"; errors: "number"; files: "array"; id: "number"; pagesExplored: "number"; pagesQueued: "number"; running: "boolean" } };
  };
  grabber_stop: {
    kind: "plain";
    args: "IdArgs";
    members: { id: number };
    answer: { kind: "null" };
  };
  import_dropped_files: {
    kind: "async";
    args: "ByteBody";
    members: {};
    answer: { record: "ImportResult"; members: { count: "number"; errors: "array"; files: "number"; filesWithLinks: "number"; pendingLinksId: "null"; truncated: "boolean" } };
  };
  import_link_files: {
    kind: "async";
    args: "PathsArgs";
    members: { paths: unknown[] };
    answer: { record: "ImportResult"; members: { count: "number"; errors: "array"; files: "number"; filesWithLinks: "number"; pendingLinksId: "null"; truncated: "boolean" } };
  };
  import_list: {
    kind: "blocking";
    args: "PathArgs";
    members: { path: string };
    answer: { record: "ImportListAnswer"; members: { count: "number"; pendingLinksId: "null" } };
  };
  import_settings: {
    kind: "blocking";
    args: "PathArgs";
    members: { path: string };
    answer: { record: "Settings"; members: { antivirus: "object"; captureEnabled: "boolean"; captureExtensions: "array"; captureMinSizeKb: "number"; categories: "array"; checkForUpdates: "boolean"; closeToTray: "boolean"; confirmDelete: "boolean"; defaultSaveDir: "string"; doubleClickAction: "string"; duplicateAction: "string"; excludedSites: "array"; ffmpegPath: "string"; forceKey: "string"; ignoreCertErrors: "boolean"; keepAwake: "boolean"; language: "string"; launchOnStartup: "boolean"; markDownloadedFiles: "boolean"; maxConnections: "number"; maxRetries: "number"; mediaMinSizeKb: "number"; monitorClipboard: "boolean"; notifications: "boolean"; proxy: "object"; quota: "object"; retryDelaySecs: "number"; serverLimits: "array"; setServerTime: "boolean"; showCompleteDialog: "boolean"; showFileInfoDialog: "boolean"; showProgressDialog: "boolean"; showVideoButton: "boolean"; siteLogins: "array"; skipKey: "string"; sounds: "object"; speedLimit: "number"; speedLimitEnabled: "boolean"; startMinimized: "boolean"; theme: "string"; timeoutSecs: "number"; toolbarStyle: "string"; ui: "object"; usageStats: "boolean"; useCategoryFolders: "boolean"; userAgent: "string"; videoButtonExcludedSites: "array"; ytdlpAutoUpdate: "boolean"; ytdlpPath: "string" } };
  };
  install_in_firefox: {
    kind: "blocking";
    args: "NoArgs";
    members: {};
    answer: { kind: "null" };
  };
  install_integration: {
    kind: "blocking";
    args: "NoArgs";
    members: {};
    answer: { record: "IntegrationStatus"; members: { browsers: "array"; chromiumExtensionDir: "string"; connected: "array"; extensionFound: "boolean"; extensionId: "string"; fileManager: "boolean"; firefoxExtensionDir: "string"; firefoxXpiPath: "string"; hostExists: "boolean"; hostPath: "string" } };
  };
  install_tool: {
    kind: "async";
    args: "NoArgs";
    members: {};
    answer: { record: "ToolStatus"; members: { busy: "boolean"; found: "boolean"; installable: "boolean"; managed: "boolean"; name: "string"; path: "null"; version: "null" } };
  };
  install_update: {
    kind: "async";
    args: "NoArgs";
    members: {};
    answer: { kind: "null" };
  };
  integration_status: {
    kind: "blocking";
    args: "NoArgs";
    members: {};
    answer: { record: "IntegrationStatus"; members: { browsers: "array"; chromiumExtensionDir: "string"; connected: "array"; extensionFound: "boolean"; extensionId: "string"; fileManager: "boolean"; firefoxExtensionDir: "string"; firefoxXpiPath: "string"; hostExists: "boolean"; hostPath: "string" } };
  };
  list_downloads: {
    kind: "plain";
    args: "NoArgs";
    members: {};
    answer: { record: "DownloadInfo"; members: { addedAt: "number"; category: "string"; completedAt: "null"; connections: "number"; description: "string"; downloaded: "number"; error: "null"; errorArgs: "null"; errorCode: "null"; eta: "null"; fileName: "string"; finalUrl: "null"; id: "number"; kind: "string"; lastTryAt: "null"; maxConnections: "number"; mime: "null"; nextTryAt: "null"; queueId: "null"; referer: "null"; resumable: "null"; saveDir: "string"; savePath: "string"; size: "null"; speed: "number"; speedLimit: "null"; stage: "null"; status: "string"; url: "string" }; list: true };
  };
  list_queues: {
    kind: "plain";
    args: "NoArgs";
    members: {};
    answer: { record: "Queue"; members: { builtin: "boolean"; filesAtOnce: "number"; id: "string"; items: "array"; maxRetries: "number"; name: "string"; running: "boolean"; schedule: "object"; startOnLaunch: "boolean"; syncEveryMinutes: "null"; whenDone: "object" }; list: true };
  };
  main_question: {
    kind: "async";
    args: "QuestionArgs";
    members: { open: boolean };
    answer: { kind: "null" };
  };
  media_players: {
    kind: "blocking";
    args: "NoArgs";
    members: {};
    answer: { record: "MediaPlayerRow"; members: { name: "string"; path: "string" }; list: true };
  };
  move_download: {
    kind: "async";
    args: "MoveArgs";
    members: { id: number; newPath: string };
    answer: { record: "DownloadInfo"; members: { addedAt: "number"; category: "string"; completedAt: "null"; connections: "number"; description: "string"; downloaded: "number"; error: "null"; errorArgs: "null"; errorCode: "null"; eta: "null"; fileName: "string"; finalUrl: "null"; id: "number"; kind: "string"; lastTryAt: "null"; maxConnections: "number"; mime: "null"; nextTryAt: "null"; queueId: "null"; referer: "null"; resumable: "null"; saveDir: "string"; savePath: "string"; size: "null"; speed: "number"; speedLimit: "null"; stage: "null"; status: "string"; url: "string" } };
  };
  move_in_queue: {
    kind: "blocking";
    args: "MoveInQueueArgs";
    members: { direction: string; ids: unknown[]; queueId: string };
    answer: { kind: "null" };
  };
  new_pending_from_url: {
    kind: "plain";
    args: "NewPendingArgs";
    members: { extra?: unknown; url: string };
    answer: { kind: "number" };
  };
  new_pending_links: {
    kind: "plain";
    args: "NewLinksArgs";
    members: { sizes?: unknown; source: string; urls: unknown[] };
    answer: { kind: "number" };
  };
  open_extension_folder: {
    kind: "blocking";
    args: "NoArgs";
    members: {};
    answer: { kind: "null" };
  };
  open_file: {
    kind: "blocking";
    args: "IdArgs";
    members: { id: number };
    answer: { kind: "null" };
  };
  open_folder: {
    kind: "blocking";
    args: "IdArgs";
    members: { id: number };
    answer: { kind: "null" };
  };
  open_window: {
    kind: "async";
    args: "OpenWindowArgs";
    members: { id?: unknown; kind: string };
    answer: { kind: "null" };
  };
  open_with: {
    kind: "blocking";
    args: "OpenWithArgs";
    members: { appPath: string; id: number };
    answer: { kind: "null" };
  };
  patch_settings: {
    kind: "blocking";
    args: "PatchArgs";
    members: { patch: object };
    answer: { record: "Settings"; members: { antivirus: "object"; captureEnabled: "boolean"; captureExtensions: "array"; captureMinSizeKb: "number"; categories: "array"; checkForUpdates: "boolean"; closeToTray: "boolean"; confirmDelete: "boolean"; defaultSaveDir: "string"; doubleClickAction: "string"; duplicateAction: "string"; excludedSites: "array"; ffmpegPath: "string"; forceKey: "string"; ignoreCertErrors: "boolean"; keepAwake: "boolean"; language: "string"; launchOnStartup: "boolean"; markDownloadedFiles: "boolean"; maxConnections: "number"; maxRetries: "number"; mediaMinSizeKb: "number"; monitorClipboard: "boolean"; notifications: "boolean"; proxy: "object"; quota: "object"; retryDelaySecs: "number"; serverLimits: "array"; setServerTime: "boolean"; showCompleteDialog: "boolean"; showFileInfoDialog: "boolean"; showProgressDialog: "boolean"; showVideoButton: "boolean"; siteLogins: "array"; skipKey: "string"; sounds: "object"; speedLimit: "number"; speedLimitEnabled: "boolean"; startMinimized: "boolean"; theme: "string"; timeoutSecs: "number"; toolbarStyle: "string"; ui: "object"; usageStats: "boolean"; useCategoryFolders: "boolean"; userAgent: "string"; videoButtonExcludedSites: "array"; ytdlpAutoUpdate: "boolean"; ytdlpPath: "string" } };
  };
  pause_downloads: {
    kind: "blocking";
    args: "IdsArgs";
    members: { ids: unknown[] };
    answer: { kind: "null" };
  };
  pending_update: {
    kind: "plain";
    args: "NoArgs";
    members: {};
    answer: { record: "UpdateInfo"; members: { changelog: "null"; current: "string"; date: "null"; notes: "string"; version: "string" }; nullable: true };
  };
  play_download: {
    kind: "async";
    args: "IdArgs";
    members: { id: number };
    answer: { kind: "null" };
  };
  play_info: {
    kind: "async";
    args: "IdArgs";
    members: { id: number };
    answer: { record: "PlayInfo"; members: { audio: "array"; audioOnly: "boolean"; external: "null"; externalAudio: "null"; mode: "string"; name: "string"; video: "array" } };
  };
  play_probe: {
    kind: "async";
    args: "IdArgs";
    members: { id: number };
    answer: { record: "MediaProbe"; members: { audio: "array"; canEncodeVideo: "boolean"; duration: "null"; subtitles: "array"; video: "null" } };
  };
  play_remux: {
    kind: "async";
    args: "PlayRemuxArgs";
    members: { id: number; request: object };
    answer: { record: "RemuxStart"; members: { run: "number"; urls: "array" } };
  };
  play_sound: {
    kind: "blocking";
    args: "SoundArgs";
    members: { file?: unknown; kind: string };
    answer: { kind: "null" };
  };
  play_status: {
    kind: "blocking";
    args: "IdArgs";
    members: { id: number };
    answer: { record: "PlayStatus"; members: { canSeekAhead: "boolean"; downloaded: "number"; error: "null"; eta: "null"; ranges: "array"; size: "null"; speed: "number"; stage: "null"; status: "string" } };
  };
  play_subtitles: {
    kind: "blocking";
    args: "PlaySubtitlesArgs";
    members: { from: number; id: number; run: number; stream: number };
    answer: { record: "Subtitles"; members: { cues: "array"; next: "number" } };
  };
  play_with: {
    kind: "async";
    args: "PlayWithProgramArgs";
    members: { appPath: string; id: number };
    answer: { kind: "null" };
  };
  probe_pending: {
    kind: "async";
    args: "IdArgs";
    members: { id: number };
    answer: { record: "ProbeResult"; members: { category: "string"; duplicateOf: "null"; fileExists: "boolean"; fileName: "string"; finalUrl: "string"; kind: "string"; media: "null"; mime: "null"; needsTool: "null"; photos?: "array"; resumable: "boolean"; saveDir: "string"; size: "null"; url: "string"; warning: "null"; warningArgs: "null"; warningCode: "null" } };
  };
  probe_url: {
    kind: "async";
    args: "Req";
    members: { req: object };
    answer: { record: "ProbeResult"; members: { category: "string"; duplicateOf: "null"; fileExists: "boolean"; fileName: "string"; finalUrl: "string"; kind: "string"; media: "null"; mime: "null"; needsTool: "null"; photos?: "array"; resumable: "boolean"; saveDir: "string"; size: "null"; url: "string"; warning: "null"; warningArgs: "null"; warningCode: "null" } };
  };
  quit_app: {
    kind: "async";
    args: "QuitArgs";
    members: { confirmed?: unknown };
    answer: { kind: "null" };
  };
  read_clipboard_text: {
    kind: "async";
    args: "NoArgs";
    members: {};
    answer: { kind: "string" };
  };
  redownload: {
    kind: "async";
    args: "IdArgs";
    members: { id: number };
    answer: { kind: "null" };
  };
  refresh_address: {
    kind: "plain";
    args: "IdArgs";
    members: { id: number };
    answer: { kind: "null" };
  };
  release_main_window: {
    kind: "plain";
    args: "NoArgs";
    members: {};
    answer: { kind: "null" };
  };
  reset_settings: {
    kind: "blocking";
    args: "NoArgs";
    members: {};
    answer: { record: "Settings"; members: { antivirus: "object"; captureEnabled: "boolean"; captureExtensions: "array"; captureMinSizeKb: "number"; categories: "array"; checkForUpdates: "boolean"; closeToTray: "boolean"; confirmDelete: "boolean"; defaultSaveDir: "string"; doubleClickAction: "string"; duplicateAction: "string"; excludedSites: "array"; ffmpegPath: "string"; forceKey: "string"; ignoreCertErrors: "boolean"; keepAwake: "boolean"; language: "string"; launchOnStartup: "boolean"; markDownloadedFiles: "boolean"; maxConnections: "number"; maxRetries: "number"; mediaMinSizeKb: "number"; monitorClipboard: "boolean"; notifications: "boolean"; proxy: "object"; quota: "object"; retryDelaySecs: "number"; serverLimits: "array"; setServerTime: "boolean"; showCompleteDialog: "boolean"; showFileInfoDialog: "boolean"; showProgressDialog: "boolean"; showVideoButton: "boolean"; siteLogins: "array"; skipKey: "string"; sounds: "object"; speedLimit: "number"; speedLimitEnabled: "boolean"; startMinimized: "boolean"; theme: "string"; timeoutSecs: "number"; toolbarStyle: "string"; ui: "object"; usageStats: "boolean"; useCategoryFolders: "boolean"; userAgent: "string"; videoButtonExcludedSites: "array"; ytdlpAutoUpdate: "boolean"; ytdlpPath: "string" } };
  };
  resume_all: {
    kind: "blocking";
    args: "NoArgs";
    members: {};
    answer: { kind: "null" };
  };
  save_settings: {
    kind: "blocking";
    args: "SettingsArgs";
    members: { settings: object };
    answer: { record: "Settings"; members: { antivirus: "object"; captureEnabled: "boolean"; captureExtensions: "array"; captureMinSizeKb: "number"; categories: "array"; checkForUpdates: "boolean"; closeToTray: "boolean"; confirmDelete: "boolean"; defaultSaveDir: "string"; doubleClickAction: "string"; duplicateAction: "string"; excludedSites: "array"; ffmpegPath: "string"; forceKey: "string"; ignoreCertErrors: "boolean"; keepAwake: "boolean"; language: "string"; launchOnStartup: "boolean"; markDownloadedFiles: "boolean"; maxConnections: "number"; maxRetries: "number"; mediaMinSizeKb: "number"; monitorClipboard: "boolean"; notifications: "boolean"; proxy: "object"; quota: "object"; retryDelaySecs: "number"; serverLimits: "array"; setServerTime: "boolean"; showCompleteDialog: "boolean"; showFileInfoDialog: "boolean"; showProgressDialog: "boolean"; showVideoButton: "boolean"; siteLogins: "array"; skipKey: "string"; sounds: "object"; speedLimit: "number"; speedLimitEnabled: "boolean"; startMinimized: "boolean"; theme: "string"; timeoutSecs: "number"; toolbarStyle: "string"; ui: "object"; usageStats: "boolean"; useCategoryFolders: "boolean"; userAgent: "string"; videoButtonExcludedSites: "array"; ytdlpAutoUpdate: "boolean"; ytdlpPath: "string" } };
  };
  selftest_eval: {
    kind: "plain";
    args: "EvalArgs";
    members: { js: string; label: string };
    answer: { kind: "null" };
  };
  selftest_plant_orphan: {
    kind: "blocking";
    args: "PlantArgs";
    members: { name: string };
    answer: { kind: "string" };
  };
  selftest_report: {
    kind: "blocking";
    args: "ReportArgs";
    members: { report: object };
    answer: { kind: "string" };
  };
  service_lock: {
    kind: "plain";
    args: "NoArgs";
    members: {};
    answer: { record: "ServiceLock"; members: { appVersion: "string"; checkedAt: "null"; enabled: "boolean"; lastError: "null"; locked: "boolean"; message: "null"; minVersion: "null"; reason: "null"; title: "null"; updateUrl: "null" } };
  };
  set_queue: {
    kind: "blocking";
    args: "SetQueueArgs";
    members: { ids: unknown[]; queueId?: unknown };
    answer: { kind: "null" };
  };
  set_ui_language: {
    kind: "plain";
    args: "LanguageArgs";
    members: { code: string };
    answer: { kind: "null" };
  };
  start_downloads: {
    kind: "blocking";
    args: "IdsArgs";
    members: { ids: unknown[] };
    answer: { kind: "null" };
  };
  start_queue: {
    kind: "blocking";
    args: "QueueIdArgs";
    members: { id: string };
    answer: { kind: "null" };
  };
  stop_all: {
    kind: "blocking";
    args: "NoArgs";
    members: {};
    answer: { kind: "null" };
  };
  stop_queue: {
    kind: "blocking";
    args: "QueueIdArgs";
    members: { id: string };
    answer: { kind: "null" };
  };
  tool_status: {
    kind: "async";
    args: "NoArgs";
    members: {};
    answer: { record: "ToolStatus"; members: { busy: "boolean"; found: "boolean"; installable: "boolean"; managed: "boolean"; name: "string"; path: "null"; version: "null" } };
  };
  update_download: {
    kind: "async";
    args: "UpdateArgs";
    members: { id: number; patch: object };
    answer: { record: "DownloadInfo"; members: { addedAt: "number"; category: "string"; completedAt: "null"; connections: "number"; description: "string"; downloaded: "number"; error: "null"; errorArgs: "null"; errorCode: "null"; eta: "null"; fileName: "string"; finalUrl: "null"; id: "number"; kind: "string"; lastTryAt: "null"; maxConnections: "number"; mime: "null"; nextTryAt: "null"; queueId: "null"; referer: "null"; resumable: "null"; saveDir: "string"; savePath: "string"; size: "null"; speed: "number"; speedLimit: "null"; stage: "null"; status: "string"; url: "string" } };
  };
  update_queue: {
    kind: "blocking";
    args: "QueueArgs";
    members: { queue: object };
    answer: { record: "Queue"; members: { builtin: "boolean"; filesAtOnce: "number"; id: "string"; items: "array"; maxRetries: "number"; name: "string"; running: "boolean"; schedule: "object"; startOnLaunch: "boolean"; syncEveryMinutes: "null"; whenDone: "object" } };
  };
  update_tool: {
    kind: "async";
    args: "NoArgs";
    members: {};
    answer: { record: "ToolStatus"; members: { busy: "boolean"; found: "boolean"; installable: "boolean"; managed: "boolean"; name: "string"; path: "null"; version: "null" } };
  };
  wake_timer_state: {
    kind: "plain";
    args: "NoArgs";
    members: {};
    answer: { record: "WakeTimerState"; members: { refused: "null" } };
  };
  zip_preview: {
    kind: "async";
    args: "IdArgs";
    members: { id: number };
    answer: { record: "ZipListing"; members: { comment: "string"; entries: "array"; totalSize: "number" } };
  };
}

// The events the core sends, per name the record of its payload as above ("null" for one
// that carries nothing). backend/contract.ts holds the page's `Events` to it.
export interface CoreEvents {
  "downloads-changed": { record: "DownloadsChanged"; members: { items: "array"; removed: "array" } };
  "queues-changed": { record: "Queue"; members: { builtin: "boolean"; filesAtOnce: "number"; id: "string"; items: "array"; maxRetries: "number"; name: "string"; running: "boolean"; schedule: "object"; startOnLaunch: "boolean"; syncEveryMinutes: "null"; whenDone: "object" }; list: true };
  "settings-changed": { record: "Settings"; members: { antivirus: "object"; captureEnabled: "boolean"; captureExtensions: "array"; captureMinSizeKb: "number"; categories: "array"; checkForUpdates: "boolean"; closeToTray: "boolean"; confirmDelete: "boolean"; defaultSaveDir: "string"; doubleClickAction: "string"; duplicateAction: "string"; excludedSites: "array"; ffmpegPath: "string"; forceKey: "string"; ignoreCertErrors: "boolean"; keepAwake: "boolean"; language: "string"; launchOnStartup: "boolean"; markDownloadedFiles: "boolean"; maxConnections: "number"; maxRetries: "number"; mediaMinSizeKb: "number"; monitorClipboard: "boolean"; notifications: "boolean"; proxy: "object"; quota: "object"; retryDelaySecs: "number"; serverLimits: "array"; setServerTime: "boolean"; showCompleteDialog: "boolean"; showFileInfoDialog: "boolean"; showProgressDialog: "boolean"; showVideoButton: "boolean"; siteLogins: "array"; skipKey: "string"; sounds: "object"; speedLimit: "number"; speedLimitEnabled: "boolean"; startMinimized: "boolean"; theme: "string"; timeoutSecs: "number"; toolbarStyle: "string"; ui: "object"; usageStats: "boolean"; useCategoryFolders: "boolean"; userAgent: "string"; videoButtonExcludedSites: "array"; ytdlpAutoUpdate: "boolean"; ytdlpPath: "string" } };
  "integration-changed": { record: "IntegrationStatus"; members: { browsers: "array"; chromiumExtensionDir: "string"; connected: "array"; extensionFound: "boolean"; extensionId: "string"; fileManager: "boolean"; firefoxExtensionDir: "string"; firefoxXpiPath: "string"; hostExists: "boolean"; hostPath: "string" } };
  "when-done-countdown": { record: "WhenDoneCountdown"; members: { action: "null"; queueName: "string"; secondsLeft: "number" } };
  "toast": { record: "Toast"; members: { args: "object"; code: "string"; level: "string"; message: "string" } };
  "menu-action": { record: "MenuAction"; members: { action: "string" } };
  "grabber-changed": { record: "GrabberState"; members: { currentUrl: "null"; done: "boolean"; errors: "number"; files: "array"; id: "number"; pagesExplored: "number"; pagesQueued: "number"; running: "boolean" } };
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

// The few extension calls the scripts use, written by hand instead of pulling in a typings
// package. Chromium's `chrome` and Firefox's `browser` both answer these shapes; the scripts use
// only the promise forms (Chromium 123 and Firefox 115 give promises for every call listed here),
// except `contextMenus.create`, which returns the item's id and reports through a callback.

interface BrowserEvent<Listener> {
  addListener(listener: Listener): void;
}

interface NativePort {
  postMessage(message: unknown): void;
  disconnect(): void;
  onMessage: BrowserEvent<(message: unknown) => void>;
  onDisconnect: BrowserEvent<(port: NativePort) => void>;
  /** Firefox: why the port closed. */
  error?: { message: string } | null;
}

interface MessageSender {
  tab?: { id?: number; url?: string };
  frameId?: number;
  url?: string;
}

interface DownloadItem {
  id: number;
  url: string;
  /** Chromium: the address after redirects. */
  finalUrl?: string;
  referrer?: string;
  /** The full path; Chromium leaves it empty until the name is settled. */
  filename: string;
  mime?: string;
  /** -1 or 0 when the size is unknown. */
  totalBytes: number;
  fileSize?: number;
  incognito?: boolean;
  /** Firefox: the cookie store of the tab it came from. */
  cookieStoreId?: string;
  /** "in_progress", "interrupted" or "complete". */
  state?: string;
  /** When the download began, as an ISO 8601 text. */
  startTime?: string;
}

interface BrowserCookie {
  name: string;
  value: string;
}

interface CookieQuery {
  url: string;
  storeId?: string;
  /** Partitioned cookies: those set under this top-level site. */
  partitionKey?: { topLevelSite?: string };
}

interface ContextMenuClick {
  menuItemId: string | number;
  frameId?: number;
  pageUrl?: string;
}

interface BrowserTab {
  id?: number;
  url?: string;
  title?: string;
}

interface BrowserApi {
  runtime: {
    id?: string;
    lastError?: { message?: string } | null;
    connectNative(application: string): NativePort;
    getManifest(): { version: string };
    /** Firefox only. */
    getBrowserInfo?(): Promise<{ name: string; version: string }>;
    sendMessage(message: unknown): Promise<unknown>;
    /** The browser has started with this extension: Chromium starts the worker for a listener. */
    onStartup?: BrowserEvent<() => void>;
    onMessage: BrowserEvent<
      (message: unknown, sender: MessageSender, sendResponse: (response: unknown) => void) => boolean | undefined | void
    >;
  };
  downloads: {
    onCreated: BrowserEvent<(item: DownloadItem) => void>;
    /** Chromium: once the answer's headers have named the file; `suggest` lets it go on. */
    onDeterminingFilename?: BrowserEvent<(item: DownloadItem, suggest: () => void) => boolean | undefined | void>;
    pause(id: number): Promise<void>;
    resume(id: number): Promise<void>;
    cancel(id: number): Promise<void>;
    erase(query: { id: number }): Promise<unknown>;
    download(options: { url: string }): Promise<number>;
  };
  contextMenus: {
    create(properties: { id: string; title: string; contexts: string[] }, done?: () => void): string | number;
    update(id: string, properties: { title: string }): Promise<void>;
    onClicked: BrowserEvent<(info: ContextMenuClick, tab?: BrowserTab) => void>;
  };
  action: {
    onClicked: BrowserEvent<(tab: BrowserTab) => void>;
  };
  tabs: {
    sendMessage(tabId: number, message: unknown, options?: { frameId?: number }): Promise<unknown>;
  };
  /** With the `cookies` permission and host access. */
  cookies?: {
    getAll(details: CookieQuery): Promise<BrowserCookie[]>;
  };
  storage: {
    local: {
      get(key: string): Promise<Record<string, unknown>>;
      set(items: Record<string, unknown>): Promise<void>;
    };
  };
}

interface NavigatorUAData {
  brands?: { brand: string; version: string }[];
}

declare var browser: BrowserApi | undefined;
declare var chrome: BrowserApi | undefined;

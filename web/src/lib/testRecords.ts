// Whole records of the core for tests: the core's defaults where it publishes them
// (contract/records.json), plain values otherwise, with what the test names laid over. A test
// states only what it is about and still hands the page a record that the core could send.
import contract from "../contract/records.json";
import type {
  AppInfo,
  BrowserStatus,
  ConnectedBrowser,
  IntegrationStatus,
  PendingLink,
  ProxyServer,
  ProxySettings,
  Queue,
  Settings,
  Toast,
} from "../types";

export function settingsWith(patch: Partial<Settings> = {}): Settings {
  return { ...(structuredClone(contract.defaults.Settings) as Settings), ...patch };
}

export function queueWith(patch: Pick<Queue, "id" | "name"> & Partial<Queue>): Queue {
  return { ...(structuredClone(contract.defaults.Queue) as Queue), ...patch };
}

export function proxyWith(patch: Partial<ProxySettings> = {}): ProxySettings {
  return { ...settingsWith().proxy, ...patch };
}

export function proxyServer(host: string, port: number): ProxyServer {
  return { host, port, user: "", password: "" };
}

export function appInfoWith(patch: Partial<AppInfo> = {}): AppInfo {
  return {
    name: "Zorv",
    version: "1.0.0",
    os: "linux",
    dataDir: "/home/u/.local/share/zorv",
    dbPath: "/home/u/.local/share/zorv/zorv.db",
    ffmpegFound: false,
    ffmpegPath: null,
    canUpdate: false,
    sendsUsageReports: false,
    ...patch,
  };
}

export function browserWith(patch: Pick<BrowserStatus, "id"> & Partial<BrowserStatus>): BrowserStatus {
  return {
    name: patch.id,
    detected: false,
    present: false,
    registered: false,
    extensionInstalled: false,
    extensionEnabled: false,
    manifestPath: "",
    ...patch,
  };
}

export function connectedWith(patch: Pick<ConnectedBrowser, "browser"> & Partial<ConnectedBrowser>): ConnectedBrowser {
  return { version: "", extVersion: "", since: 0, ...patch };
}

export function integrationWith(patch: Partial<IntegrationStatus> = {}): IntegrationStatus {
  return {
    extensionId: "",
    extensionFound: false,
    hostExists: false,
    hostPath: "",
    hostBuildCommand: "",
    chromiumExtensionDir: "",
    firefoxExtensionDir: "",
    firefoxXpiPath: "",
    fileManager: false,
    browsers: [],
    connected: [],
    ...patch,
  };
}

export function toastWith(patch: Partial<Toast> = {}): Toast {
  return { message: "", level: "info", code: "", args: {}, ...patch };
}

export function linkWith(patch: Pick<PendingLink, "url"> & Partial<PendingLink>): PendingLink {
  return { text: "", fileName: "", ext: "", size: null, ...patch };
}

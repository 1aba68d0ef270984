// Display formats shared by every window, so sizes, speeds and times look alike everywhere.
import type { DownloadInfo } from "../types";
import { locale, mark, t, tn } from "./i18n";

// The unit words are the language's own (French writes Ko, Mo, Go, To).
const UNITS = [mark("KB"), mark("MB"), mark("GB"), mark("TB")] as const;

const numberFormats = new Map<string, Intl.NumberFormat>();

// A number with a fixed count of decimals, or a share (0 to 100) as a percentage, in the
// interface language's own way: decimal sign, digits and where the % goes.
export function formatNumber(value: number, decimals: number, percent = false): string {
  const key = `${locale()}|${decimals}|${percent}`;
  let f = numberFormats.get(key);
  if (!f) {
    f = new Intl.NumberFormat(locale(), {
      minimumFractionDigits: decimals,
      maximumFractionDigits: decimals,
      useGrouping: false,
      ...(percent ? { style: "percent" } : {}),
    });
    numberFormats.set(key, f);
  }
  return f.format(percent ? value / 100 : value);
}

export function formatSize(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes)) return "";
  if (bytes < 1024) return tn(Math.round(bytes), { one: "{n} Byte", other: "{n} Bytes" });
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${formatNumber(value, 2)} ${t(UNITS[unit]!)}`;
}

export function formatSpeed(perSecond: number | null | undefined): string {
  if (typeof perSecond !== "number" || !(perSecond > 0)) return "";
  if (perSecond < 1024) return t("{n} B/s", { n: Math.round(perSecond) });
  return t("{size}/s", { size: formatSize(perSecond) });
}

const pad2 = (n: number) => String(n).padStart(2, "0");

export function formatDuration(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "";
  const total = Math.floor(seconds + 0.5);
  if (total < 60) return t("{s} sec", { s: total });
  if (total < 3600) return t("{m} min {s} sec", { m: Math.floor(total / 60), s: pad2(total % 60) });
  if (total < 86400) {
    return t("{h} hr {m} min", { h: Math.floor(total / 3600), m: pad2(Math.floor((total % 3600) / 60)) });
  }
  const days = Math.floor(total / 86400);
  const hours = Math.floor((total % 86400) / 3600);
  return tn(days, { one: "{d} day {h} hr", other: "{d} days {h} hr" }, { d: days, h: hours });
}

const formatters = new Map<string, Intl.DateTimeFormat>();

function formatter(variant: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${locale()}|${variant}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale(), options);
    formatters.set(key, f);
  }
  return f;
}

export function formatDate(ms: number | null | undefined, now: Date = new Date()): string {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms === 0) return "";
  const date = new Date(ms);
  const base: Intl.DateTimeFormatOptions = {
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  };
  if (date.getFullYear() !== now.getFullYear()) return formatter("year", { ...base, year: "numeric" }).format(date);
  return formatter("short", base).format(date);
}

export function formatDateTime(ms: number | null | undefined): string {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms === 0) return "";
  return formatter("full", { dateStyle: "full", timeStyle: "medium" }).format(new Date(ms));
}

export function formatPercent(value: number | null | undefined): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return "";
  return formatNumber(value, 2, true);
}

export function shortVersion(version: string): string {
  const parts = version.split(".");
  return parts.length === 3 && parts[2] === "0" ? `${parts[0]}.${parts[1]}` : version;
}

type Progress = Pick<DownloadInfo, "size" | "downloaded">;

export function progressPercent(row: Progress): number | null {
  if (typeof row.size !== "number" || !(row.size > 0)) return null;
  return Math.min(100, (row.downloaded / row.size) * 100);
}

export function isActive(row: Pick<DownloadInfo, "status">): boolean {
  return row.status === "connecting" || row.status === "downloading" || row.status === "processing";
}

export const KNOWN_STAGES = [
  mark("Finishing"),
  mark("Virus checking"),
  mark("Joining segments"),
  mark("Merging audio and video"),
  mark("Extracting audio"),
  mark("Converting"),
];

export function stageText(stage: string | null | undefined): string {
  if (!stage) return t("Processing…");
  return (KNOWN_STAGES as readonly string[]).includes(stage) ? t(stage) : stage;
}

export function statusText(row: Pick<DownloadInfo, "status" | "stage" | "size" | "downloaded">): string {
  switch (row.status) {
    case "completed":
      return t("Complete");
    case "failed":
      return t("Error");
    case "queued":
      return t("Queued");
    case "stopped":
      return t("Stopped");
    case "connecting":
      return t("Connecting…");
    case "processing":
      return stageText(row.stage);
    case "downloading": {
      const p = progressPercent(row);
      return p === null ? t("{size} received", { size: formatSize(row.downloaded) }) : formatPercent(p);
    }
  }
}

// The core's sentences about a failed request, by the code it sends beside the English text.
const ERROR_CODES: Record<string, string> = {
  httpStatus: mark("HTTP {status} {reason}"),
  connectionRefused: mark("Connection refused ({host}, port {port})"),
  connectionTimedOut: mark("Connection timed out ({host}, port {port})"),
  networkUnreachable: mark("Network is unreachable ({host}, port {port})"),
  hostUnreachable: mark("No route to the server ({host}, port {port})"),
  connectionReset: mark("The server closed the connection ({host}, port {port})"),
  hostNotFound: mark("Server not found: {host}"),
  noData: mark("No data received for {seconds} s"),
  partialFile: mark("The connection broke off before the end of the file"),
  receiveFailed: mark("Receiving from the server failed"),
  sendFailed: mark("Sending to the server failed"),
  gotNothing: mark("The server answered with nothing"),
  timedOut: mark("The server did not answer in time"),
  badCertificate: mark("The server's certificate is not valid"),
  diskFull: mark("Not enough disk space: {needed} MB needed and {margin} MB kept free, {free} MB free"),
  diskWrite: mark("Cannot write to the disk: {error}"),
  diskCreate: mark("Cannot create {path}: {error}"),
  webPage: mark("The server returned a web page, not a file. The link may need a login or may have expired."),
  noVideo: mark("The server returned a web page, not a file. No video was found on it."),
  noAnswer: mark("The server did not answer within {seconds} seconds"),
  playlistTimedOut: mark("Reading the playlist took too long"),
  webPageInsteadOfFile: mark("The server sent Zorv a web page instead of the file"),
};

/** The codes of the core's sentences that the page says in the interface language. */
export const CORE_SENTENCE_CODES = Object.keys(ERROR_CODES);

// The reason phrases of the statuses a user meets most; any other stays in English.
const HTTP_REASONS = [
  mark("Bad Request"),
  mark("Unauthorized"),
  mark("Forbidden"),
  mark("Not Found"),
  mark("Gone"),
  mark("Range Not Satisfiable"),
  mark("Too Many Requests"),
  mark("Internal Server Error"),
  mark("Bad Gateway"),
  mark("Service Unavailable"),
  mark("Gateway Timeout"),
];

// What the system's reason for a failed write or create means, where a user can put it right;
// any other reason is shown by the system's code alone rather than in English.
const DISK_REASONS: Record<string, string> = {
  noSpace: mark("the disk is full"),
  quota: mark("the disk quota is used up"),
  noPermission: mark("permission denied"),
  readOnly: mark("the disk is read-only"),
  nameTooLong: mark("the file name is too long"),
  noSuchFolder: mark("the folder does not exist"),
};
const DISK_CODES = ["diskWrite", "diskCreate"];

/** The reasons of a failed write or create that the page says in the interface language. */
export const DISK_REASON_CODES = Object.keys(DISK_REASONS);

function diskReason(args: Record<string, string>): string | undefined {
  const reason = args.reason;
  if (reason && Object.prototype.hasOwnProperty.call(DISK_REASONS, reason)) return t(DISK_REASONS[reason]!);
  if (args.system) return t("system error {code}", { code: args.system });
  return args.error;
}

/**
 * A sentence of the core in the interface language, from the code and arguments it sends beside
 * its English text; a text without a known code stays as the core said it.
 */
export function coreSentence(
  text: string,
  code: string | null | undefined,
  codeArgs: Record<string, string> | null | undefined,
): string {
  const template = code && Object.prototype.hasOwnProperty.call(ERROR_CODES, code) ? ERROR_CODES[code] : undefined;
  if (!template) return text;
  const args = { ...(codeArgs ?? {}) };
  if (code === "httpStatus" && typeof args.reason === "string") {
    args.reason = (HTTP_REASONS as readonly string[]).includes(args.reason) ? t(args.reason) : args.reason;
  }
  if (code && DISK_CODES.includes(code)) {
    const reason = diskReason(args);
    if (reason !== undefined) args.error = reason;
  }
  return t(template, args).trim();
}

// The reasons of the coded sentences in a word or two, without the place they name, for a cell
// that also counts down to the next try; the whole sentence goes in the row's tooltip.
const SHORT_REASONS: Record<string, string> = {
  connectionRefused: mark("Refused"),
  connectionTimedOut: mark("Timed out"),
  networkUnreachable: mark("No network"),
  hostUnreachable: mark("Unreachable"),
  connectionReset: mark("Connection lost"),
  hostNotFound: mark("Server not found"),
  noData: mark("No data"),
  partialFile: mark("Connection lost"),
  receiveFailed: mark("Connection lost"),
  sendFailed: mark("Connection lost"),
  gotNothing: mark("Empty answer"),
  timedOut: mark("Timed out"),
  badCertificate: mark("Bad certificate"),
  diskFull: mark("Disk full"),
  diskWrite: mark("Write error"),
  diskCreate: mark("Write error"),
};

/** The codes whose sentence a narrow cell says in few words. */
export const SHORT_REASON_CODES = Object.keys(SHORT_REASONS);

/**
 * A download's last error in few words, for a list cell: the reason without the host and port it
 * names (a status keeps its number); a text without a known code is the whole sentence.
 */
export function errorReason(row: Pick<DownloadInfo, "error" | "errorCode" | "errorArgs">): string | null {
  if (!row.error) return null;
  const code = row.errorCode;
  const short = code && Object.prototype.hasOwnProperty.call(SHORT_REASONS, code) ? SHORT_REASONS[code] : undefined;
  return short ? t(short) : errorLine(row);
}

/** A download's last error in the interface language; a text without a known code stays as the core said it. */
export function errorLine(row: Pick<DownloadInfo, "error" | "errorCode" | "errorArgs">): string | null {
  if (!row.error) return null;
  return coreSentence(row.error, row.errorCode, row.errorArgs);
}

/** Whole seconds from `now` to `at` (both Unix ms), rounded up: every countdown of a wait says this figure. */
export function secondsUntil(at: number, now: number): number {
  return Math.ceil((at - now) / 1000);
}

/** When a run that waits to try again makes its next try ("next try in 10 s"); null when it does not wait. */
export function retryWhen(row: Pick<DownloadInfo, "error" | "nextTryAt">, now: number): string | null {
  if (!row.error || typeof row.nextTryAt !== "number") return null;
  const seconds = secondsUntil(row.nextTryAt, now);
  return seconds > 0 ? t("next try in {s} s", { s: seconds }) : t("trying again now");
}

/**
 * The last error and when the next try comes, while a run waits to try again ("Connection
 * refused (host port 80) · next try in 10 s"); null when it does not wait. `now` is Unix ms.
 */
export function retryText(
  row: Pick<DownloadInfo, "error" | "nextTryAt" | "errorCode" | "errorArgs">,
  now: number,
): string | null {
  const when = retryWhen(row, now);
  return when === null ? null : `${errorLine(row)} · ${when}`;
}

const KNOWN_NAMES = [
  mark("Main download queue"),
  mark("Synchronization queue"),
  mark("General"),
  mark("Compressed"),
  mark("Documents"),
  mark("Music"),
  mark("Programs"),
  mark("Video"),
];

export function translateKnownName(name: string): string {
  return KNOWN_NAMES.includes(name) ? t(name) : name;
}

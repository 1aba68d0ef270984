import { afterAll, describe, expect, it } from "vitest";
import type { DownloadInfo } from "../types";
import { clockOf, dateOrder, monthNames } from "./dateParts";
import { LANGUAGES, loadLanguage, setLanguage } from "./i18n";
import {
  CORE_SENTENCE_CODES,
  DISK_REASON_CODES,
  coreSentence,
  errorLine,
  errorReason,
  SHORT_REASON_CODES,
  formatDate,
  formatDuration,
  formatPercent,
  formatSize,
  formatSpeed,
  progressPercent,
  retryText,
  shortVersion,
  stageText,
  statusText,
} from "./format";

describe("formatSize", () => {
  it.each([
    [0, "0 Bytes"],
    [1, "1 Byte"],
    [1023, "1023 Bytes"],
    [1023.6, "1024 Bytes"],
    [1024, "1.00 KB"],
    [1536, "1.50 KB"],
    [1048575, "1024.00 KB"],
    [1073741824, "1.00 GB"],
    [1024 ** 5, "1024.00 TB"],
    [null, ""],
    [undefined, ""],
    [Number.NaN, ""],
    [Number.POSITIVE_INFINITY, ""],
  ])("%s -> %j", (bytes, text) => expect(formatSize(bytes)).toBe(text));
});

describe("sizes and speeds in the interface language", () => {
  afterAll(() => setLanguage("en"));
  // The number's signs are the locale's, the unit words the catalogue's, and a count of bytes
  // takes the form the language's plural rules give it.
  it.each([
    ["en", "1.50 KB", "512 B/s", "2.00 KB/s", "0 Bytes", "1 Byte", "3 Bytes", "33.33%"],
    ["fr", "1,50 Ko", "512 o/s", "2,00 Ko/s", "0 octet", "1 octet", "3 octets", "33,33\u00a0%"],
    ["de", "1,50 KB", "512 B/s", "2,00 KB/s", "0 Bytes", "1 Byte", "3 Bytes", "33,33\u00a0%"],
    ["ru", "1,50 КБ", "512 Б/с", "2,00 КБ/с", "0 байт", "1 байт", "3 байта", "33,33\u00a0%"],
    ["es", "1,50 KB", "512 B/s", "2,00 KB/s", "0 bytes", "1 byte", "3 bytes", "33,33\u00a0%"],
    ["ja", "1.50 KB", "512 B/s", "2.00 KB/s", "0 バイト", "1 バイト", "3 バイト", "33.33%"],
  ])("%s writes %j and %j", async (code, size, slow, fast, none, one, three, percent) => {
    setLanguage(await loadLanguage(code));
    expect(formatSize(1536)).toBe(size);
    expect(formatSpeed(512)).toBe(slow);
    expect(formatSpeed(2048)).toBe(fast);
    expect([formatSize(0), formatSize(1), formatSize(3)]).toEqual([none, one, three]);
    expect(formatPercent(33.333)).toBe(percent);
    // Sizes stay below a thousand in their unit but for terabytes: no grouping sign creeps in.
    expect(formatSize(1024 ** 5)).toMatch(/^1024[.,]00 \S+$/);
  });
});

describe("formatSpeed", () => {
  it.each([
    [0, ""],
    [-5, ""],
    [null, ""],
    [512.4, "512 B/s"],
    [1023.4, "1023 B/s"],
    [2048, "2.00 KB/s"],
    [10 * 1024 * 1024, "10.00 MB/s"],
  ])("%s -> %j", (speed, text) => expect(formatSpeed(speed)).toBe(text));
});

describe("formatDuration", () => {
  it.each([
    [0, "0 sec"],
    [59.4, "59 sec"],
    [59.5, "1 min 00 sec"],
    [59.6, "1 min 00 sec"],
    [61, "1 min 01 sec"],
    [3599, "59 min 59 sec"],
    [3725, "1 hr 02 min"],
    [86399, "23 hr 59 min"],
    [86400, "1 day 0 hr"],
    [90000, "1 day 1 hr"],
    [172800, "2 days 0 hr"],
    [-1, ""],
    [null, ""],
    [Number.POSITIVE_INFINITY, ""],
  ])("%s -> %j", (seconds, text) => expect(formatDuration(seconds)).toBe(text));
});

describe("percentages and versions", () => {
  it.each([
    [{ size: null, downloaded: 5 }, null],
    [{ size: 0, downloaded: 5 }, null],
    [{ size: 200, downloaded: 50 }, 25],
    [{ size: 100, downloaded: 150 }, 100],
  ])("progressPercent(%j) = %s", (row, pct) => expect(progressPercent(row)).toBe(pct));

  it.each([
    [null, ""],
    [0, "0.00%"],
    [33.333, "33.33%"],
  ])("formatPercent(%s) = %j", (v, text) => expect(formatPercent(v)).toBe(text));

  it.each([
    ["2.1.0", "2.1"],
    ["2.1.3", "2.1.3"],
    ["2.0", "2.0"],
    ["1.0.0-beta", "1.0.0-beta"],
  ])("shortVersion(%s) = %s", (v, text) => expect(shortVersion(v)).toBe(text));
});

describe("statusText and stageText", () => {
  const base = { stage: null, size: null, downloaded: 0 } as const;
  it.each<[Partial<DownloadInfo>, string]>([
    [{ status: "completed" }, "Complete"],
    [{ status: "failed" }, "Error"],
    [{ status: "queued" }, "Queued"],
    [{ status: "stopped" }, "Stopped"],
    [{ status: "connecting" }, "Connecting…"],
    [{ status: "processing", stage: null }, "Processing…"],
    [{ status: "processing", stage: "Joining segments" }, "Joining segments"],
    [{ status: "processing", stage: "Own step" }, "Own step"],
    [{ status: "downloading", size: null, downloaded: 5242880 }, "5.00 MB received"],
    [{ status: "downloading", size: 400, downloaded: 100 }, "25.00%"],
  ])("%j -> %s", (row, text) => {
    expect(statusText({ ...base, ...row } as DownloadInfo)).toBe(text);
  });

  it("an empty stage reads as processing", () => expect(stageText("")).toBe("Processing…"));
});

describe("retryText", () => {
  const now = 1_700_000_000_000;
  it.each<[Partial<DownloadInfo>, string | null]>([
    [
      { error: "Connection refused (h port 1)", nextTryAt: now + 10_000 },
      "Connection refused (h port 1) · next try in 10 s",
    ],
    [
      { error: "Connection refused (h port 1)", nextTryAt: now + 9_001 },
      "Connection refused (h port 1) · next try in 10 s",
    ],
    [{ error: "Timeout was reached", nextTryAt: now - 200 }, "Timeout was reached · trying again now"],
    [{ error: "HTTP 503 Service Unavailable", nextTryAt: null }, null],
    [{ error: null, nextTryAt: now + 5_000 }, null],
    [{ error: "older row without the field" }, null],
  ])("%j -> %s", (row, text) => {
    expect(retryText({ error: null, nextTryAt: null, errorCode: null, errorArgs: null, ...row }, now)).toBe(text);
  });
});

describe("formatDate", () => {
  const now = new Date(2026, 11, 17, 12, 0);
  it("omits the year inside the current year and keeps a 24-hour clock", () => {
    const text = formatDate(new Date(2026, 2, 5, 14, 7).getTime(), now);
    expect(text).toContain("14:07");
    expect(text).toContain("5");
    expect(text).not.toContain("2026");
  });
  it("shows the year of another year", () => {
    expect(formatDate(new Date(2024, 0, 9, 8, 3).getTime(), now)).toContain("2024");
  });
  it.each([[null], [0], [undefined]])("an empty date (%s) reads as nothing", (ms) =>
    expect(formatDate(ms, now)).toBe(""),
  );
});

describe("the core's error sentences in the interface language", () => {
  afterAll(() => setLanguage("en"));
  const now = 1_700_000_000_000;
  const refused = {
    error: "Connection refused (127.0.0.1 port 9)",
    errorCode: "connectionRefused",
    errorArgs: { host: "127.0.0.1", port: "9" },
    nextTryAt: now + 11_000,
  };
  const missing = {
    error: "HTTP 404 Not Found",
    errorCode: "httpStatus",
    errorArgs: { status: "404", reason: "Not Found" },
  };
  const unusual = {
    error: "HTTP 599 Whatever",
    errorCode: "httpStatus",
    errorArgs: { status: "599", reason: "Whatever" },
  };
  it.each([
    ["en", "Connection refused (127.0.0.1, port 9) · next try in 11 s", "HTTP 404 Not Found", "HTTP 599 Whatever"],
    [
      "de",
      "Verbindung abgelehnt (127.0.0.1, Port 9) · nächster Versuch in 11 s",
      "HTTP 404 Nicht gefunden",
      "HTTP 599 Whatever",
    ],
    [
      "ru",
      "В соединении отказано (127.0.0.1, порт 9) · следующая попытка через 11 с",
      "HTTP 404 Не найдено",
      "HTTP 599 Whatever",
    ],
  ])("%s", async (code, retry, notFound, other) => {
    setLanguage(await loadLanguage(code));
    expect(retryText(refused, now)).toBe(retry);
    expect(errorLine(missing)).toBe(notFound);
    expect(errorLine(unusual)).toBe(other);
  });
  // Every code with the arguments the core sends beside it: in each of the nine other languages
  // the sentence must come out in that language, never as the English one.
  const samples: Record<string, Record<string, string>> = {
    httpStatus: { status: "404", reason: "Not Found" },
    connectionRefused: { host: "127.0.0.1", port: "9" },
    connectionTimedOut: { host: "127.0.0.1", port: "9" },
    networkUnreachable: { host: "127.0.0.1", port: "9" },
    hostUnreachable: { host: "127.0.0.1", port: "9" },
    connectionReset: { host: "127.0.0.1", port: "9" },
    hostNotFound: { host: "files.example" },
    noData: { seconds: "30" },
    noAnswer: { seconds: "30" },
    diskFull: { needed: "700", margin: "16", free: "12" },
    diskWrite: { error: "No space left on device (os error 28)", reason: "noSpace", system: "ENOSPC" },
    diskCreate: {
      path: "/d/a.bin",
      error: "Permission denied (os error 13)",
      reason: "noPermission",
      system: "EACCES",
    },
  };
  it.each(LANGUAGES.map((l) => l.code).filter((c) => c !== "en"))(
    "%s says every coded sentence in its own words",
    async (language) => {
      setLanguage("en");
      const english = CORE_SENTENCE_CODES.map((code) => coreSentence("core text", code, samples[code] ?? {}));
      setLanguage(await loadLanguage(language));
      const said = CORE_SENTENCE_CODES.map((code) => coreSentence("core text", code, samples[code] ?? {}));
      const same = CORE_SENTENCE_CODES.filter((_, i) => said[i] === english[i] || said[i] === "core text");
      expect(same).toEqual([]);
    },
  );
  // The system's reason for a failed write is said in the language where a user can act on it,
  // and by its code alone otherwise: never in English inside another language's sentence.
  it.each([
    ["fr", "diskWrite", "noSpace", "ENOSPC", "Impossible d’écrire sur le disque : le disque est plein"],
    ["fr", "diskWrite", "", "EIO", "Impossible d’écrire sur le disque : erreur système EIO"],
    ["fr", "diskCreate", "noSuchFolder", "ENOENT", "Impossible de créer /d/a.bin : le dossier n’existe pas"],
    ["en", "diskWrite", "quota", "EDQUOT", "Cannot write to the disk: the disk quota is used up"],
    [
      "de",
      "diskCreate",
      "readOnly",
      "EROFS",
      "/d/a.bin kann nicht angelegt werden: der Datenträger ist schreibgeschützt",
    ],
  ])("%s %s %s", async (language, code, reason, system, said) => {
    setLanguage(language === "en" ? "en" : await loadLanguage(language));
    const args = { path: "/d/a.bin", error: "Some system text (os error 99)", reason, system };
    expect(coreSentence("core text", code, args)).toBe(said);
  });
  it("keeps the system's text of a reason that came without its number", () => {
    setLanguage("en");
    expect(coreSentence("cannot write to disk: gone", "diskWrite", { error: "gone" })).toBe(
      "Cannot write to the disk: gone",
    );
  });
  it.each(LANGUAGES.map((l) => l.code).filter((c) => c !== "en"))("%s says every disk reason", async (language) => {
    const said = (reason: string) =>
      coreSentence("core text", "diskWrite", { error: "x (os error 1)", reason, system: "E" });
    setLanguage("en");
    const english = DISK_REASON_CODES.map(said);
    setLanguage(await loadLanguage(language));
    expect(DISK_REASON_CODES.filter((reason, i) => said(reason) === english[i])).toEqual([]);
  });
  // The reasons a list cell says in few words, without the place: their own words in every language.
  it.each(LANGUAGES.map((l) => l.code).filter((c) => c !== "en"))("%s says every short reason", async (language) => {
    const row = (code: string) => ({ error: "core text", errorCode: code, errorArgs: samples[code] ?? {} });
    setLanguage("en");
    const english = SHORT_REASON_CODES.map((code) => errorReason(row(code)));
    setLanguage(await loadLanguage(language));
    const said = SHORT_REASON_CODES.map((code) => errorReason(row(code)));
    expect(SHORT_REASON_CODES.filter((_, i) => said[i] === english[i])).toEqual([]);
    expect(said.every((text) => text !== null && !text.includes("127.0.0.1"))).toBe(true);
  });
  it("says a reason without a short form by its whole sentence", () => {
    setLanguage("en");
    expect(
      errorReason({
        error: "HTTP 503 Service Unavailable",
        errorCode: "httpStatus",
        errorArgs: { status: "503", reason: "Service Unavailable" },
      }),
    ).toBe("HTTP 503 Service Unavailable");
    expect(errorReason({ error: "disk full", errorCode: null, errorArgs: null })).toBe("disk full");
    expect(errorReason({ error: "x", errorCode: "constructor", errorArgs: {} })).toBe("x");
  });
  it("keeps a sentence without a code, or with a code this page does not know, as the core said it", async () => {
    setLanguage(await loadLanguage("de"));
    const uncoded = { errorCode: null, errorArgs: null };
    expect(errorLine({ error: "disk full", ...uncoded })).toBe("disk full");
    expect(errorLine({ error: "new sentence", errorCode: "fromTheFuture", errorArgs: {} })).toBe("new sentence");
    expect(errorLine({ error: null, ...uncoded })).toBeNull();
  });
});

describe("dates and times in the interface language", () => {
  afterAll(() => setLanguage("en"));
  it("orders the date's pieces and names the months as the language does", () => {
    const kinds = (code: string) =>
      dateOrder(code)
        .filter((p) => p.kind !== "text")
        .map((p) => p.kind);
    expect(kinds("de-DE")).toEqual(["day", "month", "year"]);
    expect(kinds("zh-CN")).toEqual(["year", "month", "day"]);
    expect(monthNames("de-DE")[11]).toBe("Dezember");
    expect(monthNames("ru-RU")[11]).toBe("декабря");
  });
  it("uses the language's clock", () => {
    expect(clockOf("de-DE").twelve).toBe(false);
    expect(clockOf("en-GB").twelve).toBe(false);
    expect(clockOf("hi-IN").twelve).toBe(true);
  });
  it("writes a German date as German, not as the system's language would", async () => {
    setLanguage(await loadLanguage("de"));
    const when = new Date(2026, 11, 18, 14, 5).getTime();
    expect(formatDate(when, new Date(2025, 0, 1))).toBe("18. Dez. 2026, 14:05");
  });
});

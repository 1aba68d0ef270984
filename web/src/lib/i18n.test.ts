import { afterEach, describe, expect, it, vi } from "vitest";
import {
  currentLanguage,
  currentLocale,
  fill,
  isLanguageLoaded,
  loadLanguage,
  pluralCategory,
  resolveLanguage,
  setLanguage,
  t,
  tn,
} from "./i18n";

afterEach(() => {
  vi.unstubAllGlobals();
  setLanguage("en");
});

describe("resolveLanguage", () => {
  it.each([
    { code: "de", browser: ["fr-FR"], expected: "de" },
    { code: "system", browser: ["sv-SE", "pt-BR", "en-US"], expected: "pt" },
    { code: "system", browser: ["sv-SE"], expected: "en" },
    { code: "DE", browser: ["ja-JP"], expected: "ja" },
    { code: null, browser: ["ZH-Hant-TW"], expected: "zh" },
    { code: "xx", browser: [], expected: "en" },
  ])("$code with the browser preferring $browser gives $expected", ({ code, browser, expected }) => {
    vi.stubGlobal("navigator", { languages: browser, language: browser[0] });
    expect(resolveLanguage(code)).toBe(expected);
  });
});

describe("switching languages", () => {
  it("keeps English until the catalogue is loaded, then translates with the language's locale", async () => {
    expect(setLanguage("fr")).toBe("fr");
    expect(t("Cancel")).toBe("Cancel"); // not loaded yet: English
    const first = loadLanguage("fr");
    expect(loadLanguage("fr")).toBe(first); // one load per language, however many ask
    expect(await first).toBe("fr");
    expect(isLanguageLoaded("fr")).toBe(true);
    setLanguage("fr");
    expect(currentLanguage()).toBe("fr");
    expect(currentLocale()).toBe("fr-FR");
    expect(t("Cancel")).toBe("Annuler");
    expect(t("“{name}” has finished.", { name: "a.zip" })).toBe("« a.zip » est terminé.");
    expect(t("a text no catalogue has")).toBe("a text no catalogue has");
  });
});

describe("fill", () => {
  it.each<{ text: string; vars: Record<string, string | number>; expected: string }>([
    { text: "{n} of {max}", vars: { n: 1, max: 8 }, expected: "1 of 8" },
    { text: "{a} {missing}", vars: { a: "x" }, expected: "x {missing}" },
    // Inserted values are not read again.
    { text: "{a} {b}", vars: { a: "{b}", b: "y" }, expected: "{b} y" },
    { text: "{toString}", vars: {}, expected: "{toString}" },
  ])("$text", ({ text, vars, expected }) => {
    expect(fill(text, vars)).toBe(expected);
  });
});

describe("texts about a count", () => {
  const connections = { other: "{n} of {max} connections" };
  const files = { one: "{n} file", other: "{n} files" };
  // The form each language's plural rules give the count: French says 0 and 1 alike, Russian has
  // three forms for whole numbers (21 takes the form of 1, 12 that of 5), Japanese one.
  it.each<[string, number, string, string]>([
    ["en", 0, "0 of 8 connections", "0 files"],
    ["en", 1, "1 of 8 connections", "1 file"],
    ["fr", 0, "0 connexion sur 8", "0 fichier"],
    ["fr", 1, "1 connexion sur 8", "1 fichier"],
    ["fr", 2, "2 connexions sur 8", "2 fichiers"],
    ["de", 1, "1 von 8 Verbindungen", "1 Datei"],
    ["de", 7, "7 von 8 Verbindungen", "7 Dateien"],
    ["ru", 1, "1 из 8 соединений", "1 файл"],
    ["ru", 3, "3 из 8 соединений", "3 файла"],
    ["ru", 5, "5 из 8 соединений", "5 файлов"],
    ["ru", 12, "12 из 8 соединений", "12 файлов"],
    ["ru", 21, "21 из 8 соединений", "21 файл"],
    ["pt", 0, "0 de 8 conexões", "0 arquivo"],
    ["hi", 0, "8 में से 0 कनेक्शन", "0 फ़ाइल"],
    ["ja", 1, "1 / 8 接続", "1 個のファイル"],
  ])("%s with %d", async (code, n, saidConnections, saidFiles) => {
    setLanguage(await loadLanguage(code));
    expect(tn(n, connections, { max: 8 })).toBe(saidConnections);
    expect(tn(n, files)).toBe(saidFiles);
  });

  it("fills the count under another name, or leaves a placeholder for the caller", async () => {
    setLanguage(await loadLanguage("fr"));
    const countdown = { one: "Zorv will quit in {n} second.", other: "Zorv will quit in {n} seconds." };
    expect(tn(1, countdown, { n: "{n}" })).toBe("Zorv se fermera dans {n} seconde.");
    expect(tn(3, { other: "This post has {count} photos." }, { count: 3 })).toBe(
      "Cette publication contient 3 photos.",
    );
  });

  it("says the other form where a language leaves a rare category unworded", async () => {
    setLanguage(await loadLanguage("fr"));
    expect(pluralCategory(1_000_000)).toBe("many");
    expect(tn(1_000_000, files)).toBe("1000000 fichiers");
  });
});

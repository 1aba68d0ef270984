import { afterEach, describe, expect, it, vi } from "vitest";
import {
  currentLanguage,
  currentLocale,
  fill,
  isLanguageLoaded,
  loadLanguage,
  resolveLanguage,
  setLanguage,
  t,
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

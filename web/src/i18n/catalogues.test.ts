import { describe, expect, it } from "vitest";
// The directive below covers one line only, so the import stays on one.
// prettier-ignore
// @ts-expect-error: a plain script of the build, without type declarations
import { catalogues, extensionCatalogues, extensionCopy, extensionRoot, placeholders, usedTexts } from "../../scripts/texts.mjs";
import { readFileSync } from "node:fs";
import { LANGUAGES } from "../lib/i18n";

const all = catalogues() as Record<string, Record<string, string>>;
const used = usedTexts() as string[];
const codes = LANGUAGES.map((l) => l.code).filter((c) => c !== "en");

describe("language catalogues", () => {
  it("exist for exactly the nine languages besides English", () => {
    expect(Object.keys(all).sort()).toEqual([...codes].sort());
  });

  it.each(codes)("%s translates every text the page shows", (code) => {
    const entries = all[code] ?? {};
    expect(used.filter((text) => !(text in entries))).toEqual([]);
  });

  it.each(codes)("%s has the same texts as the others, in code-point order", (code) => {
    const keys = Object.keys(all[code] ?? {});
    expect(keys).toEqual(Object.keys(all[codes[0]!] ?? {}));
    const sorted = [...keys].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    expect(keys).toEqual(sorted);
  });

  it.each(codes)("%s translates the texts of the browser extension", (code) => {
    const entries = all[code] ?? {};
    const marked = usedTexts(extensionRoot) as string[];
    expect(marked.length).toBeGreaterThan(0);
    expect(marked.filter((text) => !(text in entries))).toEqual([]);
  });

  it("are what the extension's copy holds (node scripts/texts.mjs --extension writes it)", () => {
    expect(readFileSync(extensionCopy, "utf8")).toBe(extensionCatalogues());
  });

  it.each(codes)("%s keeps every {placeholder} and leaves no text empty", (code) => {
    const wrong = Object.entries(all[code] ?? {}).filter(
      ([key, value]) => !value.trim() || JSON.stringify(placeholders(key)) !== JSON.stringify(placeholders(value)),
    );
    expect(wrong).toEqual([]);
  });
});

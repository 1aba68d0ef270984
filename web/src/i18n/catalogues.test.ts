import { describe, expect, it } from "vitest";
// The directive below covers one line only, so the import stays on one.
// prettier-ignore
// @ts-expect-error: a plain script of the build, without type declarations
import { catalogues, extensionCatalogues, extensionCopy, extensionRoot, placeholders, PLURAL_MARK, requiredCategories, usedPlurals, usedTexts } from "../../scripts/texts.mjs";
import { readFileSync } from "node:fs";
import { LANGUAGES } from "../lib/i18n";

const all = catalogues() as Record<string, Record<string, string>>;
const used = usedTexts() as string[];
const plurals = usedPlurals() as string[];
const keyOf = (entry: string) => {
  const at = entry.lastIndexOf(PLURAL_MARK as string);
  return at > 0 && /^(zero|one|two|few|many)$/.test(entry.slice(at + 1)) ? entry.slice(0, at) : entry;
};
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
    // The plural forms differ by language; the texts they belong to do not.
    const texts = (entries: string[]) => entries.filter((entry) => keyOf(entry) === entry);
    expect(texts(keys)).toEqual(texts(Object.keys(all[codes[0]!] ?? {})));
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
      ([key, value]) =>
        !value.trim() || JSON.stringify(placeholders(keyOf(key))) !== JSON.stringify(placeholders(value)),
    );
    expect(wrong).toEqual([]);
  });

  it.each(codes)("%s words each count's text in every plural form its language has, and no others", (code) => {
    const entries = all[code] ?? {};
    const wanted = (requiredCategories(code) as string[]).flatMap((c) =>
      plurals.map((key) => `${key}${PLURAL_MARK}${c}`),
    );
    expect(wanted.filter((entry) => !(entry in entries))).toEqual([]);
    // A form of a category the language does not have, or of a text that is no count's, is never said.
    const forms = Object.keys(entries).filter((entry) => keyOf(entry) !== entry);
    const backEnd = (entry: string) => !plurals.includes(keyOf(entry));
    expect(forms.filter((entry) => !wanted.includes(entry) && !backEnd(entry))).toEqual([]);
  });
});

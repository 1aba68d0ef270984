// Interface texts are looked up by their English form. Only English ships so far: a catalogue maps
// the English text to the translation, and a missing entry falls back to the English text.

type Vars = Record<string, string | number>;

let catalogue: Record<string, string> = {};
let language = "en";

export function currentLanguage(): string {
  return language;
}

export function setCatalogue(code: string, entries: Record<string, string>): void {
  language = code;
  catalogue = entries;
}

/** Loads the catalogue of a language; every code falls back to English for now. */
export async function loadLanguage(code: string | undefined): Promise<string> {
  setCatalogue(code && code === "en" ? code : "en", {});
  return language;
}

export function fill(text: string, vars?: Vars): string {
  if (!vars) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in vars ? String(vars[name]) : whole));
}

export function t(text: string, vars?: Vars): string {
  return fill(catalogue[text] ?? text, vars);
}

/** The locale the current language formats dates and numbers in. */
export function locale(): string {
  return language;
}

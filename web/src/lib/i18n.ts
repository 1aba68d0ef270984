// Interface texts are looked up by their English form. Each other language has a catalogue in
// src/i18n/<code>.json mapping the English text to its translation; a catalogue is loaded on
// demand, once per page, and a missing or empty entry shows the English text.

type Vars = Record<string, string | number>;
type Catalogue = Record<string, string>;

export interface Language {
  code: string;
  name: string;
  locale: string;
}

// In the order the options' language menu shows them.
export const LANGUAGES: readonly Language[] = [
  { code: "en", name: "English", locale: "en-GB" },
  { code: "hi", name: "हिन्दी", locale: "hi-IN" },
  { code: "ne", name: "नेपाली", locale: "ne-NP" },
  { code: "es", name: "Español", locale: "es-ES" },
  { code: "fr", name: "Français", locale: "fr-FR" },
  { code: "de", name: "Deutsch", locale: "de-DE" },
  { code: "pt", name: "Português (Brasil)", locale: "pt-BR" },
  { code: "ru", name: "Русский", locale: "ru-RU" },
  { code: "zh", name: "简体中文", locale: "zh-CN" },
  { code: "ja", name: "日本語", locale: "ja-JP" },
];

// Each catalogue is a module of its own, fetched only when its language is chosen.
const modules = import.meta.glob<{ default: Catalogue }>("../i18n/*.json");

function moduleOf(code: string): (() => Promise<{ default: Catalogue }>) | undefined {
  return modules[`../i18n/${code}.json`];
}

const loaded = new Map<string, Catalogue>([["en", {}]]);
const loading = new Map<string, Promise<string>>();
let language = "en";
let catalogue: Catalogue = {};

function known(code: string): boolean {
  return LANGUAGES.some((l) => l.code === code);
}

/** The code itself when supported, else the first supported one the browser prefers, else "en". */
export function resolveLanguage(code: string | null | undefined): string {
  if (code && known(code)) return code;
  const nav = typeof navigator === "undefined" ? undefined : navigator;
  const preferred = nav?.languages?.length ? nav.languages : nav?.language ? [nav.language] : [];
  for (const tag of preferred) {
    const base = tag.split("-")[0]!.toLowerCase();
    if (known(base)) return base;
  }
  return "en";
}

/** Loads the catalogue of a language (once, however many ask at the same time); yields its code. */
export function loadLanguage(code: string | null | undefined): Promise<string> {
  const resolved = resolveLanguage(code);
  if (loaded.has(resolved)) return Promise.resolve(resolved);
  const pending = loading.get(resolved);
  if (pending) return pending;
  const load = moduleOf(resolved);
  const started = (load ? load().then((m) => m.default) : Promise.resolve({}))
    .catch((error: unknown) => {
      console.error("cannot load the language", resolved, error);
      return {};
    })
    .then((entries: Catalogue) => {
      loaded.set(resolved, entries);
      loading.delete(resolved);
      return resolved;
    });
  loading.set(resolved, started);
  return started;
}

export function isLanguageLoaded(code: string | null | undefined): boolean {
  return loaded.has(resolveLanguage(code));
}

/** Makes a language current (its catalogue, or none while it is not loaded) and yields its code. */
export function setLanguage(code: string | null | undefined): string {
  const resolved = resolveLanguage(code);
  language = resolved;
  catalogue = loaded.get(resolved) ?? {};
  if (typeof document !== "undefined") document.documentElement.lang = resolved;
  return resolved;
}

export function currentLanguage(): string {
  return language;
}

/** The locale tag dates, times and numbers are written in. */
export function currentLocale(): string {
  return LANGUAGES.find((l) => l.code === language)?.locale ?? "en-GB";
}

export const locale = currentLocale;

/** Puts values in for their {name} placeholders in one pass; inserted values are not read again. */
export function fill(text: string, vars?: Vars): string {
  if (!vars) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : whole,
  );
}

// The English texts asked for while another language was in use and its catalogue lacked them.
// A text reaching t() through a variable is found by no source scan, so the browser run reads
// this after using the dialogs in another language.
const untranslated = new Set<string>();

export function t(text: string, vars?: Vars): string {
  const translated = catalogue[text];
  if (!translated && language !== "en") untranslated.add(text);
  return fill(translated ? translated : text, vars);
}

/**
 * The English forms of a text about a count. `other` is the catalogue's key; a language whose
 * plural rules give the count another category (Intl.PluralRules: "one", "two", "few", "many",
 * "zero") keeps that form under the key followed by "#" and the category ("{n} files#one").
 */
export interface PluralForms {
  one?: string;
  other: string;
}

export const PLURAL_MARK = "#";

const pluralRules = new Map<string, Intl.PluralRules>();

/** The plural category the language's rules give a count (French 0 and 1 are "one", Russian 5 "many"). */
export function pluralCategory(count: number, localeTag: string = currentLocale()): Intl.LDMLPluralRule {
  let rules = pluralRules.get(localeTag);
  if (!rules) {
    rules = new Intl.PluralRules(localeTag);
    pluralRules.set(localeTag, rules);
  }
  return rules.select(count);
}

/**
 * A text about `count` in the form the interface language's plural rules choose, with `n` (the
 * count) and `vars` put in. A language that lacks the category's form says the "other" one.
 */
export function tn(count: number, forms: PluralForms, vars?: Vars): string {
  const values: Vars = { n: count, ...vars };
  const category = pluralCategory(count);
  const english = category === "one" && forms.one !== undefined ? forms.one : forms.other;
  if (language === "en") return fill(english, values);
  const key = category === "other" ? forms.other : `${forms.other}${PLURAL_MARK}${category}`;
  const translated = catalogue[key] || catalogue[forms.other];
  if (!catalogue[key]) untranslated.add(key);
  return fill(translated ? translated : english, values);
}

/** Marks the English forms of a count's text kept in a table; `tn` says them where they are shown. */
export function markPlural(forms: PluralForms): PluralForms {
  return forms;
}

/** The texts shown untranslated since the page loaded, sorted. */
export function untranslatedTexts(): string[] {
  return [...untranslated].sort();
}

/** Marks an English text kept in a table; it is translated with `t` where it is shown. */
export function mark(text: string): string {
  return text;
}

// Multi-line boxes that edit a list of texts: how typed text becomes the list, and when the box
// must be rewritten because the list no longer matches what was typed.

export interface ListKind {
  pattern: RegExp;
  separator: string;
  convert?: (item: string) => string;
}

export const EXTENSION_LIST: ListKind = {
  pattern: /[\s,]+/,
  separator: " ",
  convert: (p) => p.replace(/^\./, "").toLowerCase(),
};
export const SITE_WORDS: ListKind = { pattern: /[\s,]+/, separator: " ", convert: (p) => p.toLowerCase() };
export const LINE_LIST: ListKind = { pattern: /\r?\n/, separator: "\n" };

/** The trimmed, non-empty items of the text, before any conversion. */
export function splitItems(text: string, kind: ListKind): string[] {
  return text
    .split(kind.pattern)
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

export function listOf(text: string, kind: ListKind): string[] {
  const convert = kind.convert;
  const raw = splitItems(text, kind);
  return convert ? raw.map(convert).filter((p) => p !== "") : raw;
}

export function sameList(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

/** What the box shows: the text as typed while it still splits into the list, else the list joined. */
export function shownText(typed: string, list: readonly string[], kind: ListKind): string {
  return sameList(list, splitItems(typed, kind)) ? typed : list.join(kind.separator);
}

/** The page's own default for the file-type list; shorter than the core's default on purpose. */
export const DEFAULT_EXTENSIONS: readonly string[] = [
  "3gp",
  "7z",
  "aac",
  "apk",
  "appimage",
  "avi",
  "bin",
  "bz2",
  "deb",
  "dmg",
  "epub",
  "exe",
  "flac",
  "flv",
  "gz",
  "img",
  "iso",
  "m4a",
  "m4v",
  "mkv",
  "mov",
  "mp3",
  "mp4",
  "mpeg",
  "mpg",
  "msi",
  "msix",
  "ogg",
  "ogv",
  "opus",
  "pdf",
  "pkg",
  "ppt",
  "pptx",
  "rar",
  "rpm",
  "tar",
  "tgz",
  "wav",
  "webm",
  "wma",
  "wmv",
  "xz",
  "zip",
  "zst",
];

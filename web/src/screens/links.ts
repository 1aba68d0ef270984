// The rules of a link list's window: which links the type filter shows, which ticked ones are
// added, how ticks change, and the request that hands the choice back to the core.
import type { NewLinks } from "../backend/records";
import type { LinkClash, PendingLink, PendingLinks } from "../contract/records";
import { mark } from "../lib/i18n";

export type { LinkClash, PendingLink, PendingLinks };

export type LinksSource = PendingLinks["source"];

/** What the window sends to add the ticked links. */
export type AddLinksRequest = NewLinks;

/** How the clashing links are added: with a number on the new name, over the old, or the old resumed. */
export type DuplicateAction = Exclude<NonNullable<NewLinks["duplicateAction"]>, "ask">;

/** The user's one answer for every clash of the list. */
export type ClashAnswer = "skip" | "rename" | "overwrite";

export const CLASH_ANSWER_TEXTS: Record<ClashAnswer, string> = {
  skip: mark("Skip them"),
  rename: mark("Add copies"),
  overwrite: mark("Replace them"),
};

/** Whether the window asks, or what the setting `duplicateAction` settles without asking (null: nothing to settle). */
export function settledAction(
  setting: string | null | undefined,
  clashes: readonly LinkClash[],
): DuplicateAction | "ask" | null {
  if (clashes.length === 0) return null;
  if (setting === "rename" || setting === "overwrite" || setting === "resume") return setting;
  return "ask";
}

/** The question's counts: links already in the list, links whose file is in the folder, all clashing links. */
export function clashCounts(clashes: readonly LinkClash[]): { listed: number; onDisk: number; total: number } {
  return {
    listed: clashes.filter((c) => c.duplicateOf !== null).length,
    onDisk: clashes.filter((c) => c.fileExists).length,
    total: clashes.length,
  };
}

/** The addresses and the action an answer gives; skipping leaves the clashing links out. */
export function answerClashes(
  urls: readonly string[],
  clashes: readonly LinkClash[],
  answer: ClashAnswer,
): { urls: string[]; duplicateAction: DuplicateAction } {
  if (answer !== "skip") return { urls: [...urls], duplicateAction: answer };
  const clashing = new Set(clashes.map((c) => c.url));
  return { urls: urls.filter((u) => !clashing.has(u)), duplicateAction: "rename" };
}

/** What the window's fields hold; an empty text stands for "decide by file type" or "no queue". */
export interface LinksForm {
  folder: string;
  category: string;
  queueId: string;
}

/** The type filter's value that shows every link. */
export const ALL_TYPES = "*";

export const SOURCE_TEXTS: Record<LinksSource, string> = {
  browser: mark("Links from a web page"),
  batch: mark("Addresses of a batch pattern"),
  clipboard: mark("Addresses from the clipboard"),
  import: mark("Links read from files"),
  grabber: mark("Links found by the site grabber"),
};

/** The types present, most links first, then by name; "" stands for links without an extension. */
export function typeChoices(links: readonly PendingLink[]): { ext: string; count: number }[] {
  const counts = new Map<string, number>();
  for (const l of links) counts.set(l.ext, (counts.get(l.ext) ?? 0) + 1);
  return [...counts]
    .map(([ext, count]) => ({ ext, count }))
    .sort((a, b) => b.count - a.count || (a.ext < b.ext ? -1 : a.ext > b.ext ? 1 : 0));
}

/** Indexes of the links the filter shows, in list order. */
export function shownIndexes(links: readonly PendingLink[], type: string): number[] {
  const out: number[] = [];
  links.forEach((l, i) => {
    if (type === ALL_TYPES || l.ext === type) out.push(i);
  });
  return out;
}

/**
 * The addresses to add: ticked and shown, in list order. A link the filter hides is never added,
 * whatever its tick, so the window adds exactly what it shows ticked.
 */
export function chosenUrls(
  links: readonly PendingLink[],
  shown: readonly number[],
  ticked: ReadonlySet<number>,
): string[] {
  return shown.filter((i) => ticked.has(i)).map((i) => links[i]!.url);
}

/** Extensions of addresses that serve pages, not files. */
const PAGE_EXTENSIONS = new Set(["html", "htm", "xhtml", "shtml", "php", "asp", "aspx", "jsp", "cgi", "pl", "cfm"]);

/**
 * The links ticked when the list opens. A page's links (the browser's "all links") are mostly its
 * own pages: only those that look like files are ticked, by an extension that is no page's; the
 * rest stay listed, unticked. Every other source lists what the user chose: all ticked.
 */
export function initialTicks(list: Pick<PendingLinks, "source" | "links">): Set<number> {
  const ticked = new Set<number>();
  list.links.forEach((link, i) => {
    if (list.source !== "browser" || (link.ext !== "" && !PAGE_EXTENSIONS.has(link.ext))) ticked.add(i);
  });
  return ticked;
}

/** Every shown link ticked (or none); hidden links keep their ticks. */
export function tickShown(ticked: ReadonlySet<number>, shown: readonly number[], on: boolean): Set<number> {
  const next = new Set(ticked);
  for (const i of shown) {
    if (on) next.add(i);
    else next.delete(i);
  }
  return next;
}

/** A shift-click: the shown links from the anchor's row to this row take the state given. */
export function tickRange(
  ticked: ReadonlySet<number>,
  shown: readonly number[],
  from: number,
  to: number,
  on: boolean,
): Set<number> {
  const a = shown.indexOf(from);
  const b = shown.indexOf(to);
  if (a < 0 || b < 0) return new Set(ticked);
  return tickShown(ticked, shown.slice(Math.min(a, b), Math.max(a, b) + 1), on);
}

/** Whether the header's box is ticked, empty or in between. */
export function headerState(shown: readonly number[], ticked: ReadonlySet<number>): "all" | "none" | "some" {
  let count = 0;
  for (const i of shown) if (ticked.has(i)) count += 1;
  if (count === 0) return "none";
  return count === shown.length ? "all" : "some";
}

export function addLinksRequest(
  pendingId: number,
  urls: string[],
  form: LinksForm,
  startNow: boolean,
  duplicateAction?: DuplicateAction,
): AddLinksRequest {
  const folder = form.folder.trim();
  return {
    pendingId,
    urls,
    saveDir: folder === "" ? null : folder,
    category: form.category === "" ? null : form.category,
    queueId: form.queueId === "" ? null : form.queueId,
    startNow,
    ...(duplicateAction ? { duplicateAction } : {}),
  };
}

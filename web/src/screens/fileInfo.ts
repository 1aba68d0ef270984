// The decisions of the file-information window that do not need the page: which choices the
// notice about an address or file that is already there offers, and how a folder's problem reads.
import type { FolderCheck } from "../contract/records";
import { mark } from "../lib/i18n";

export type DuplicateChoice = "rename" | "overwrite" | "resume";

export interface Sameness {
  duplicateOf?: number | null;
  fileExists?: boolean;
}

export const CHOICE_TEXTS: Record<DuplicateChoice, string> = {
  rename: mark("Add a number to the new file name"),
  overwrite: mark("Overwrite the existing file"),
  resume: mark("Resume the existing download"),
};

// What the notice offers. A file found under the probed name and folder says nothing about
// another name or folder the user typed since, so it counts only while both are unchanged.
export function duplicateChoices(found: Sameness, sameTarget: boolean): DuplicateChoice[] {
  const listed = found.duplicateOf != null;
  const onDisk = found.fileExists === true && sameTarget;
  if (!listed && !onDisk) return [];
  const out: DuplicateChoice[] = ["rename"];
  if (onDisk) out.push("overwrite");
  if (listed) out.push("resume");
  return out;
}

// The setting's own answer when it is one of the offered choices; otherwise the choice that
// never loses anything.
export function preselectedChoice(
  choices: readonly DuplicateChoice[],
  setting: string | null | undefined,
): DuplicateChoice {
  return choices.find((c) => c === setting) ?? "rename";
}

export type { FolderCheck };

/** What a download keeps free on its volume beyond its own bytes; the core refuses to start below it. */
export const FREE_SPACE_MARGIN = 16 * 1024 * 1024;

export const SPACE_SHORT_TEXT = mark(
  "Not enough disk space in this folder: {needed} needed and {margin} kept free, {free} free.",
);

/** The figures of the warning before Start when the file and the margin do not fit; null when they do or nobody knows. */
export function spaceShortfall(
  size: number | null | undefined,
  check: FolderCheck | null,
): { needed: number; margin: number; free: number } | null {
  const free = check?.freeBytes;
  if (typeof size !== "number" || !(size > 0) || typeof free !== "number" || check?.problem) return null;
  return free >= size && free - size >= FREE_SPACE_MARGIN ? null : { needed: size, margin: FREE_SPACE_MARGIN, free };
}

// The problems the core names a folder by; another, should one come, reads as an unusable folder.
type FolderProblem = "relative" | "notFolder" | "notWritable";

const FOLDER_PROBLEMS: Record<FolderProblem, string> = {
  relative: mark("Type the folder's full path."),
  notFolder: mark("A file stands where this folder should be."),
  notWritable: mark("Zorv cannot save files in this folder."),
};

// The English text of a folder's problem, for t(); none when the folder can be used.
export function folderProblemText(check: FolderCheck | null): string | null {
  if (!check?.problem) return null;
  const problem = check.problem;
  return problem in FOLDER_PROBLEMS ? FOLDER_PROBLEMS[problem as FolderProblem] : FOLDER_PROBLEMS.notWritable;
}

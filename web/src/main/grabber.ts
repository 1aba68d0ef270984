// The site grabber's form and the project it stands for, without the dialog: building a project
// from the form, filling the form from a loaded one, the file presets and the run's found files.
import type { GrabbedFile, GrabberProject, GrabberState } from "../types";
import { mark, tn } from "../lib/i18n";

export type PresetKey = "all" | "pictures" | "audio" | "video" | "documents" | "archives" | "programs" | "custom";

export interface Preset {
  key: PresetKey;
  label: string;
  extensions: readonly string[];
}

const list = (text: string) => (text ? text.split(" ") : []);

/** In the order the dialog offers them; the first that fits a loaded list is chosen. */
export const PRESETS: readonly Preset[] = [
  { key: "all", label: mark("All files (every link that is not a web page)"), extensions: [] },
  {
    key: "pictures",
    label: mark("All pictures"),
    extensions: list("jpg jpeg png gif webp bmp tif tiff svg avif heic"),
  },
  { key: "audio", label: mark("Audio"), extensions: list("mp3 m4a aac flac wav ogg opus wma") },
  { key: "video", label: mark("Video"), extensions: list("mp4 mkv avi mov webm m4v wmv flv") },
  {
    key: "documents",
    label: mark("Documents"),
    extensions: list("pdf doc docx xls xlsx ppt pptx odt ods rtf txt epub"),
  },
  { key: "archives", label: mark("Archives"), extensions: list("zip rar 7z tar gz tgz bz2 xz") },
  { key: "programs", label: mark("Programs"), extensions: list("exe msi dmg pkg apk deb rpm appimage") },
  { key: "custom", label: mark("Custom extensions:"), extensions: [] },
];

/** The ranges of the number fields; a loaded project is brought into them too. */
export const LIMITS = {
  depth: [0, 20],
  otherSitesDepth: [0, 5],
  maxPages: [1, 100_000],
  concurrency: [1, 16],
  size: [0, 100_000_000],
} as const;

export interface GrabberForm {
  startUrl: string;
  needsLogin: boolean;
  user: string;
  password: string;
  cookies: string;
  depth: number;
  sameSiteOnly: boolean;
  otherSitesDepth: number;
  maxPages: number;
  concurrency: number;
  includeText: string;
  excludeText: string;
  preset: PresetKey;
  customText: string;
  minSizeKb: number;
  maxSizeKb: number;
}

export const FORM_START: GrabberForm = {
  startUrl: "https://",
  needsLogin: false,
  user: "",
  password: "",
  cookies: "",
  depth: 1,
  sameSiteOnly: true,
  otherSitesDepth: 0,
  maxPages: 200,
  concurrency: 4,
  includeText: "",
  excludeText: "*logout*\n*?sort=*",
  preset: "pictures",
  customText: "jpg png pdf",
  minSizeKb: 0,
  maxSizeKb: 0,
};

/** One pattern per line: blank lines dropped, each line trimmed. */
export function patternLines(text: string): string[] {
  return text
    .split(/[\r\n]+/)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

/** "jpg, .PNG  tar.gz" → jpg, png, tar.gz: split at spaces and commas, one leading dot dropped. */
export function customExtensions(text: string): string[] {
  return text
    .split(/[\s,]+/)
    .map((s) => (s.startsWith(".") ? s.slice(1) : s).toLowerCase())
    .filter((s) => s !== "");
}

export function presetExtensions(form: Pick<GrabberForm, "preset" | "customText">): string[] {
  if (form.preset === "custom") return customExtensions(form.customText);
  return [...(PRESETS.find((p) => p.key === form.preset)?.extensions ?? [])];
}

/** The project a start or a save sends. */
export function projectFromForm(form: GrabberForm): GrabberProject {
  const cookies = form.cookies.trim();
  return {
    startUrl: form.startUrl.trim(),
    depth: form.depth,
    otherSitesDepth: form.sameSiteOnly ? 0 : form.otherSitesDepth,
    sameSiteOnly: form.sameSiteOnly,
    includePatterns: patternLines(form.includeText),
    excludePatterns: patternLines(form.excludeText),
    fileTypes: presetExtensions(form),
    minSizeKb: form.minSizeKb,
    maxSizeKb: form.maxSizeKb,
    maxPages: form.maxPages,
    concurrency: form.concurrency,
    user: form.needsLogin ? form.user : null,
    password: form.needsLogin ? form.password : null,
    cookies: cookies === "" ? null : cookies,
  };
}

const sortedText = (items: readonly string[]) => [...items].sort().join(" ");

/** The preset whose extensions are the given list in any order; custom with the list as typed. */
export function presetFor(fileTypes: readonly string[]): { preset: PresetKey; customText: string | null } {
  const wanted = sortedText(fileTypes);
  const found = PRESETS.find((p) => p.key !== "custom" && sortedText(p.extensions) === wanted);
  return found ? { preset: found.key, customText: null } : { preset: "custom", customText: fileTypes.join(" ") };
}

// A project file may be written by hand: a number out of range, or not a number at all, must not
// reach a field that cannot show it.
function within(value: unknown, [min, max]: readonly [number, number], fallback: number): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return fallback;
  return Math.min(max, Math.max(min, Math.trunc(value)));
}

const texts = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];

/**
 * The form a loaded project shows, each number brought into its field's range. The password is
 * never taken from the project, and the custom text stays as it was when a preset fits.
 */
export function formFromProject(project: Partial<GrabberProject>, current: GrabberForm): GrabberForm {
  const user = typeof project.user === "string" ? project.user : "";
  const { preset, customText } = presetFor(texts(project.fileTypes));
  const startUrl = typeof project.startUrl === "string" ? project.startUrl : "";
  return {
    ...current,
    startUrl: startUrl === "" ? "https://" : startUrl,
    depth: within(project.depth, LIMITS.depth, 0),
    sameSiteOnly: project.sameSiteOnly === true,
    otherSitesDepth: within(project.otherSitesDepth, LIMITS.otherSitesDepth, 0),
    minSizeKb: within(project.minSizeKb, LIMITS.size, 0),
    maxSizeKb: within(project.maxSizeKb, LIMITS.size, 0),
    includeText: texts(project.includePatterns).join("\n"),
    excludeText: texts(project.excludePatterns).join("\n"),
    maxPages: project.maxPages === 0 ? 200 : within(project.maxPages, LIMITS.maxPages, 200),
    concurrency: project.concurrency === 0 ? 4 : within(project.concurrency, LIMITS.concurrency, 4),
    needsLogin: user !== "",
    user,
    password: "",
    cookies: typeof project.cookies === "string" ? project.cookies : "",
    preset,
    customText: customText ?? current.customText,
  };
}

/** The name Save… proposes: the start page's host, or "site" when it does not parse. */
export function projectFileName(startUrl: string): string {
  let host: string;
  try {
    host = new URL(startUrl.trim()).hostname;
  } catch {
    host = "";
  }
  return `${host || "site"}.zorvgrab`;
}

/** The state to show after `incoming` arrives: only the current run's, and an ended run stays ended
 * (a poll answered before the run's final event can arrive after it). */
export function nextState(
  held: GrabberState | null,
  incoming: GrabberState,
  runId: number | null,
): GrabberState | null {
  if (runId === null || incoming.id !== runId) return held;
  if (held && held.id === runId && !held.running && incoming.running) return held;
  return incoming;
}

/** The run is working: its state says so, or it was started and no state has come yet. */
export function isRunning(runId: number | null, state: GrabberState | null): boolean {
  return state ? state.running : runId !== null;
}

/** The addresses of the files that are not unticked, in the order found. */
export function selectedUrls(files: readonly GrabbedFile[], deselected: ReadonlySet<string>): string[] {
  return files.filter((f) => !deselected.has(f.url)).map((f) => f.url);
}

/**
 * The found files' footer: how many of how many are ticked. Each count chooses the forms of its
 * own words, since languages tie the noun to either: French to the ticked files ("1 fichier sur
 * 183 sélectionné"), English and Russian to the total ("1 of 183 files selected").
 */
export function selectedLine(ticked: number, total: number): string {
  return tn(
    ticked,
    { one: "{n} {ofTotal} selected", other: "{n} {ofTotal} selected" },
    { ofTotal: tn(total, { one: "of {n} file", other: "of {n} files" }) },
  );
}

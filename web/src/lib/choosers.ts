// File and folder choosers belong to the shell; in a browser they become text prompts.
import { inShell, windowOp } from "../backend/backend";
import { t } from "./i18n";

export interface Filter {
  name: string;
  extensions: string[];
}

interface FileQuery {
  title: string;
  filters?: Filter[];
  defaultPath?: string;
}

function prompted(title: string): string | null {
  const answer = window.prompt(t("{title} (mock: type a path)", { title }));
  return answer ? answer : null;
}

export async function chooseFolder(defaultPath?: string, title = t("Choose a folder")): Promise<string | null> {
  if (!inShell()) return prompted(title);
  return ((await windowOp("chooseFolder", { title, defaultPath: defaultPath ?? null })) as string | null) ?? null;
}

export async function chooseFile(q: FileQuery): Promise<string | null> {
  if (!inShell()) return prompted(q.title);
  return ((await windowOp("chooseFile", { ...q })) as string | null) ?? null;
}

export async function chooseSaveFile(q: FileQuery): Promise<string | null> {
  if (!inShell()) return prompted(q.title);
  return ((await windowOp("chooseSaveFile", { ...q })) as string | null) ?? null;
}

export async function chooseFiles(q: FileQuery): Promise<string[]> {
  const answer = inShell() ? await windowOp("chooseFiles", { ...q }) : prompted(q.title);
  if (answer === null || answer === undefined) return [];
  return Array.isArray(answer) ? (answer as string[]) : [String(answer)];
}

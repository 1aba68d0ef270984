import type { ImportResult } from "../backend/backend";
import { locale, t } from "../lib/i18n";
import { store } from "../store";

interface ImportError {
  name: string;
  kind?: string;
  message: string;
}

export function importErrorText(e: ImportError): string {
  if (e.kind === "tooLarge") return t("{name} is larger than 100 MB, the most Zorv reads for links.", { name: e.name });
  if (e.kind === "folder") return t("{name} is a folder, not a file.", { name: e.name });
  return t("Could not read {name}: {error}", { name: e.name, error: e.message });
}

/** The notices after links were read from files; `extraErrors` are the page's own read failures. */
export function showImportReport(filesDropped: number, result: ImportResult, extraErrors: ImportError[] = []): void {
  const errors = [...extraErrors, ...(result.errors ?? [])];
  for (const e of errors.slice(0, 3)) store.toast(importErrorText(e), "warn");
  if (errors.length > 3) store.toast(t("{n} more files could not be read.", { n: errors.length - 3 }), "warn");
  const files = Math.max(filesDropped, result.files ?? 0);
  if (result.count > 0) {
    if (result.truncated) {
      store.toast(t("Only the first {n} links were kept.", { n: result.count.toLocaleString(locale()) }), "warn");
    } else if (files > 1) {
      store.toast(
        result.count === 1
          ? t("Found 1 link in {files} files.", { files })
          : t("Found {n} links in {files} files.", { n: result.count, files }),
      );
    }
  } else if (errors.length < files) {
    store.toast(files > 1 ? t("No links were found in those files.") : t("No links were found in that file."), "warn");
  }
}

import type { ImportResult } from "../backend/backend";
import { locale, t, tn } from "../lib/i18n";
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
  if (errors.length > 3) {
    store.toast(
      tn(errors.length - 3, {
        one: "{n} more file could not be read.",
        other: "{n} more files could not be read.",
      }),
      "warn",
    );
  }
  const files = Math.max(filesDropped, result.files ?? 0);
  if (result.count > 0) {
    if (result.truncated) {
      store.toast(
        tn(
          result.count,
          { other: "Only the first {n} links were kept." },
          { n: result.count.toLocaleString(locale()) },
        ),
        "warn",
      );
    } else if (files > 1) {
      store.toast(
        tn(
          result.count,
          { one: "Found {n} link in {files} files.", other: "Found {n} links in {files} files." },
          { files },
        ),
      );
    }
  } else if (errors.length < files) {
    store.toast(files > 1 ? t("No links were found in those files.") : t("No links were found in that file."), "warn");
  }
}

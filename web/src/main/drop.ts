import { backend } from "../backend/backend";
import { runCommand } from "../lib/errors";
import { extractUrls } from "../lib/files";
import { showImportReport } from "./importReport";

export const MAX_DROPPED_FILE = 104_857_600;

/** Request body for import_dropped_files: JSON size as a 4-byte little-endian prefix, the JSON, then the files. */
export function dropBody(files: { name: string; bytes: Uint8Array }[]): Uint8Array {
  const head = new TextEncoder().encode(JSON.stringify(files.map((f) => ({ name: f.name, size: f.bytes.length }))));
  const total = 4 + head.length + files.reduce((n, f) => n + f.bytes.length, 0);
  const out = new Uint8Array(total);
  new DataView(out.buffer).setUint32(0, head.length, true);
  out.set(head, 4);
  let at = 4 + head.length;
  for (const f of files) {
    out.set(f.bytes, at);
    at += f.bytes.length;
  }
  return out;
}

export async function handleDrop(data: DataTransfer): Promise<void> {
  const text = data.getData("text/uri-list") || data.getData("text/plain") || data.getData("text/html");
  const urls = extractUrls(text);
  if (urls.length === 1) return void (await runCommand(backend.newPendingFromUrl(urls[0]!, null)));
  if (urls.length > 1) return void (await runCommand(backend.newPendingLinks(urls, "clipboard")));
  const entries = [...data.items].map((i) => i.webkitGetAsEntry?.() ?? null);
  const files = [...data.files];
  const read: { name: string; bytes: Uint8Array }[] = [];
  const errors: { name: string; kind?: string; message: string }[] = [];
  for (const [i, file] of files.entries()) {
    if (entries[i]?.isDirectory) errors.push({ name: file.name, kind: "folder", message: "" });
    else if (file.size > MAX_DROPPED_FILE) errors.push({ name: file.name, kind: "tooLarge", message: "" });
    else {
      try {
        read.push({ name: file.name, bytes: new Uint8Array(await file.arrayBuffer()) });
      } catch (e) {
        errors.push({ name: file.name, kind: "unreadable", message: String(e) });
      }
    }
  }
  if (read.length === 0) {
    if (files.length)
      showImportReport(
        files.length,
        { count: 0, files: 0, filesWithLinks: 0, truncated: false, errors: [], pendingLinksId: null },
        errors,
      );
    return;
  }
  const result = await runCommand(backend.importDroppedFiles(dropBody(read)), "Import failed");
  if (result) showImportReport(files.length, result, errors);
}

// File kinds, addresses and paths as every screen reads them.
import type { DownloadInfo } from "../types";

export type FileKind = "archive" | "document" | "music" | "program" | "video" | "image" | "generic";

export const FILE_KINDS: Record<Exclude<FileKind, "generic">, readonly string[]> = {
  archive: "zip rar 7z tar gz tgz bz2 xz zst lz lzh cab arj".split(" "),
  document: "pdf doc docx xls xlsx ppt pptx txt rtf odt ods epub csv md json xml html htm".split(" "),
  music: "mp3 m4a aac flac wav ogg opus wma aif aiff mid".split(" "),
  program: "exe msi msix dmg pkg iso img apk deb rpm appimage bin app jar".split(" "),
  video: "mp4 mkv avi mov webm m4v wmv flv 3gp mpg mpeg ts m3u8 mpd ogv".split(" "),
  image: "jpg jpeg png gif webp bmp tif tiff svg heic avif ico".split(" "),
};

export function fileExtension(name: string): string {
  const m = /\.([A-Za-z0-9]{1,10})$/.exec(name);
  return m?.[1] ? m[1].toLowerCase() : "";
}

export function fileKind(name: string): FileKind {
  const ext = fileExtension(name);
  if (!ext) return "generic";
  for (const [kind, list] of Object.entries(FILE_KINDS)) {
    if (list.includes(ext)) return kind as FileKind;
  }
  return "generic";
}

export function isMedia(name: string): boolean {
  const kind = fileKind(name);
  return kind === "video" || kind === "music";
}

export function canPlay(row: Pick<DownloadInfo, "status" | "kind" | "fileName" | "mime">): boolean {
  if (row.status === "completed") return false;
  if (row.kind === "hls" || row.kind === "dash" || row.kind === "site") return true;
  if (isMedia(row.fileName)) return true;
  const mime = row.mime ?? "";
  return mime.startsWith("video/") || mime.startsWith("audio/");
}

const URL_RE = /^(?:https?|ftps?):\/\/[^\s/$.?#].\S*$/i;

export function isUrl(text: string): boolean {
  return URL_RE.test(text.trim());
}

export function extractUrls(text: string): string[] {
  const found: string[] = [];
  const seen = new Set<string>();
  for (const m of text.matchAll(/(?:https?|ftps?):\/\/[^\s"'<>()\]]+/gi)) {
    const url = m[0].replace(/[.,;:!?]+$/, "");
    if (url && !seen.has(url)) {
      seen.add(url);
      found.push(url);
    }
  }
  return found;
}

export function splitPath(path: string): { dir: string; name: string } {
  const at = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (at < 0) return { dir: "", name: path };
  return { dir: path.slice(0, at), name: path.slice(at + 1) };
}

export function joinPath(dir: string, name: string): string {
  if (!dir) return name;
  const sep = dir.includes("\\") && !dir.includes("/") ? "\\" : "/";
  return dir.endsWith(sep) ? dir + name : dir + sep + name;
}

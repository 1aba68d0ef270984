import { describe, expect, it } from "vitest";
import type { DownloadInfo } from "../types";
import { canPlay, extractUrls, fileExtension, fileKind, isUrl, joinPath, splitPath } from "./files";

describe("file kinds", () => {
  it.each([
    ["Archive.TAR.GZ", "gz", "archive"],
    ["movie.MKV", "mkv", "video"],
    ["song.flac", "flac", "music"],
    ["setup.AppImage", "appimage", "program"],
    ["photo.heic", "heic", "image"],
    ["notes.md", "md", "document"],
    ["README", "", "generic"],
    ["weird.abcdefghijk", "", "generic"],
    ["trailing.", "", "generic"],
    ["x.unknown", "unknown", "generic"],
  ])("%s: extension %j, kind %s", (name, ext, kind) => {
    expect(fileExtension(name)).toBe(ext);
    expect(fileKind(name)).toBe(kind);
  });
});

describe("canPlay", () => {
  const row = (p: Partial<DownloadInfo>) =>
    ({ status: "downloading", kind: "http", fileName: "a.bin", mime: null, ...p }) as DownloadInfo;
  it.each<[string, Partial<DownloadInfo>, boolean]>([
    ["a completed video", { status: "completed", fileName: "a.mp4" }, false],
    ["a running hls stream", { kind: "hls" }, true],
    ["a stopped audio by MIME", { status: "stopped", mime: "audio/mpeg" }, true],
    ["a media file name", { fileName: "clip.webm" }, true],
    ["a plain binary", {}, false],
  ])("%s", (_what, p, can) => expect(canPlay(row(p))).toBe(can));
});

describe("addresses", () => {
  it.each([
    ["https://example.com/a", true],
    ["  HTTP://Example.com  ", true],
    ["ftps://h.io", true],
    ["https://", false],
    ["https:// example.com", false],
    ["https://.example.com", false],
    ["https://a", false],
    ["mailto:a@b.c", false],
    ["https://ex ample.com", false],
  ])("isUrl(%j) = %s", (text, ok) => expect(isUrl(text)).toBe(ok));

  it.each([
    ["Get https://ex.com/a.zip, then https://ex.com/a.zip.", ["https://ex.com/a.zip"]],
    ['<a href="http://h/x?q=1">FTP://H/Y</a>', ["http://h/x?q=1", "FTP://H/Y"]],
    ["(see https://h/p) and https://h/q!?", ["https://h/p", "https://h/q"]],
    ["no links here", []],
  ])("extractUrls(%j)", (text, urls) => expect(extractUrls(text)).toEqual(urls));
});

describe("paths", () => {
  it.each([
    ["C:\\Downloads", "a.zip", "C:\\Downloads\\a.zip"],
    ["/home/u/", "a", "/home/u/a"],
    ["/home/u", "a", "/home/u/a"],
    ["", "a", "a"],
    ["C:/mixed\\dir", "a", "C:/mixed\\dir/a"],
  ])("joinPath(%j, %j) = %j", (dir, name, path) => expect(joinPath(dir, name)).toBe(path));

  it.each([
    ["/home/u/a.zip", { dir: "/home/u", name: "a.zip" }],
    ["C:\\D\\a.zip", { dir: "C:\\D", name: "a.zip" }],
    ["a.zip", { dir: "", name: "a.zip" }],
  ])("splitPath(%j)", (path, parts) => expect(splitPath(path)).toEqual(parts));
});

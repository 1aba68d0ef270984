import { describe, expect, it } from "vitest";
import { earlyAddress } from "./earlyAsk";
import type { PlayInfo, PlayMode } from "./records";
import { POSITIONS_KEY } from "./resume";

const scheme = "zazidode://localhost/7/file/x";
const loopback = "http://127.0.0.1:4000/t/7/file/x";
const info = (mode: PlayMode, name: string, video = [scheme, loopback]): PlayInfo => ({
  mode,
  name,
  video,
  audio: [],
  audioOnly: false,
  external: null,
  externalAudio: null,
});

function storage(places: Record<string, number> = {}): Storage {
  const items = new Map([[POSITIONS_KEY, JSON.stringify(places)]]);
  return { getItem: (key: string) => items.get(key) ?? null } as Storage;
}

describe("the element started with the page", () => {
  // Each row: the answer, whether the element reads the scheme, the places kept, the address loaded.
  const rows: [string, PlayInfo, boolean, Record<string, number>, string | null][] = [
    ["an MP4 loads its loopback address in the program", info("file", "Film.mp4"), false, {}, loopback],
    ["a web view that reads the scheme takes the first", info("file", "Film.mp4"), true, {}, scheme],
    ["a file that waits for its probe loads nothing", info("file", "Film.mkv"), false, {}, null],
    ["a stream is the HLS library's", info("stream", "Show.mp4"), false, {}, null],
    ["a pair of tracks is the page's", info("tracks", "Clip.mp4"), false, {}, null],
    ["nothing to play yet", info("preparing", "Film.mp4", []), false, {}, null],
    ["a remembered place is the page's", info("file", "Film.mp4"), false, { "Film.mp4": 95 }, null],
    ["another file's place does not count", info("file", "Film.mp4"), false, { "Other.mp4": 95 }, loopback],
  ];
  it.each(rows)("%s", (_name, answer, readable, places, address) => {
    expect(earlyAddress(answer, readable, storage(places))).toBe(address);
  });
});

import { describe, expect, it } from "vitest";
import type { MediaInfo, MediaVariant } from "../types";
import { firstMediaChoice, mediaEntryText, mediaRefusals, mediaRequest, offersAudioChoice } from "./fileInfoMedia";

const entry = (id: string, size?: number): MediaVariant => ({
  id,
  label: id.toUpperCase(),
  width: null,
  height: null,
  bandwidth: null,
  codecs: null,
  ...(size === undefined ? {} : { size }),
});

const probed = (kind: MediaInfo["kind"], variants: MediaVariant[], audio: MediaVariant[], extra: Partial<MediaInfo> = {}): MediaInfo => ({
  kind,
  variants,
  audio,
  duration: null,
  encrypted: false,
  live: false,
  ...extra,
});

const hls = probed("hls", [entry("v1080"), entry("v480")], [entry("en"), entry("de")]);
const site = probed("site", [entry("h1080", 9000), entry("h360", 3000)], [entry("a140", 700), entry("a251", 900)]);

describe("the media choice", () => {
  it.each([
    ["a stream with both lists", hls, { quality: 0, audio: 0 }],
    ["a stream without audio entries", probed("dash", [entry("v")], []), { quality: 0, audio: null }],
    ["audio entries only", probed("hls", [], [entry("en")]), { quality: "audioOnly", audio: 0 }],
    ["nothing to choose", probed("hls", [], []), { quality: null, audio: null }],
  ] as const)("opens on the first entries: %s", (_, media, choice) => {
    expect(firstMediaChoice(media)).toEqual(choice);
  });

  it.each([
    ["the first entries of a stream", hls, { quality: 0, audio: 0 }, { mediaVariant: "v1080", mediaAudio: "en", mediaAudioOnly: false }],
    ["another quality and audio", hls, { quality: 1, audio: 1 }, { mediaVariant: "v480", mediaAudio: "de", mediaAudioOnly: false }],
    ["audio only sends no variant", hls, { quality: "audioOnly", audio: 1 }, { mediaVariant: null, mediaAudio: "de", mediaAudioOnly: true }],
    ["a stream without audio entries", probed("hls", [entry("v")], []), { quality: 0, audio: null }, { mediaVariant: "v", mediaAudio: null, mediaAudioOnly: false }],
    ["indexes of an older answer fall back to the first", hls, { quality: 5, audio: 9 }, { mediaVariant: "v1080", mediaAudio: "en", mediaAudioOnly: false }],
    ["audio only without audio entries", probed("hls", [entry("v")], []), { quality: "audioOnly", audio: null }, { mediaVariant: "v", mediaAudio: null, mediaAudioOnly: false }],
    ["a page's size goes with its quality", site, { quality: 1, audio: 0 }, { mediaVariant: "h360", mediaAudio: "a140", mediaAudioOnly: false, sizeHint: 3000 }],
    ["a page's audio only takes the first audio size", site, { quality: "audioOnly", audio: 0 }, { mediaVariant: null, mediaAudio: "a140", mediaAudioOnly: true, sizeHint: 700 }],
    ["a page's quality of unknown size sends no hint", probed("site", [entry("h720")], []), { quality: 0, audio: null }, { mediaVariant: "h720", mediaAudio: null, mediaAudioOnly: false }],
    ["a stream's sizes are no hint", probed("dash", [entry("v", 5000)], []), { quality: 0, audio: null }, { mediaVariant: "v", mediaAudio: null, mediaAudioOnly: false }],
  ] as const)("confirms %s", (_, media, choice, request) => {
    expect(mediaRequest(media, choice)).toEqual({ kind: media.kind, ...request });
  });

  it("offers a separate audio choice for streams only", () => {
    expect([hls, probed("dash", [], [entry("en")]), probed("hls", [entry("v")], []), site].map(offersAudioChoice)).toEqual([
      true,
      true,
      false,
      false,
    ]);
  });

  it("writes the size after the label only when it is known", () => {
    const size = (n: number) => `${n / 1000} kB`;
    expect(mediaEntryText(entry("p720", 25_000), size)).toBe("P720 · ~25 kB");
    expect(mediaEntryText(entry("p720", 0), size)).toBe("P720 · ~0 kB");
    expect(mediaEntryText(entry("p720"), size)).toBe("P720");
  });

  it.each([
    [null, []],
    [hls, []],
    [{ ...hls, encrypted: true }, ["Encrypted (DRM) stream — can't be saved."]],
    [{ ...hls, live: true }, ["Live stream — can't be saved yet."]],
    [{ ...hls, encrypted: true, live: true }, ["Encrypted (DRM) stream — can't be saved.", "Live stream — can't be saved yet."]],
  ] as const)("%# refuses to save with %j", (media, texts) => {
    expect(mediaRefusals(media)).toEqual(texts);
  });
});

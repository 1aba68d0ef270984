import { describe, expect, it } from "vitest";
import { replaceTransport } from "../backend/backend";
import type { Transport } from "../backend/transport";
import { loadLanguage, setLanguage } from "../lib/i18n";
import type { MediaInfo, MediaSite, MediaVariant } from "../types";
import {
  firstMediaChoice,
  installToolAndProbe,
  mediaEntryText,
  mediaRefusals,
  mediaRequest,
  needsFfmpeg,
  offersAudioChoice,
  siteFacts,
  thumbnailAddress,
} from "./fileInfoMedia";

const entry = (id: string, size?: number): MediaVariant => ({
  id,
  label: id.toUpperCase(),
  width: null,
  height: null,
  bandwidth: null,
  codecs: null,
  ...(size === undefined ? {} : { size }),
});

const probed = (
  kind: MediaInfo["kind"],
  variants: MediaVariant[],
  audio: MediaVariant[],
  extra: Partial<MediaInfo> = {},
): MediaInfo => ({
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
    [
      "the first entries of a stream",
      hls,
      { quality: 0, audio: 0 },
      { mediaVariant: "v1080", mediaAudio: "en", mediaAudioOnly: false },
    ],
    [
      "another quality and audio",
      hls,
      { quality: 1, audio: 1 },
      { mediaVariant: "v480", mediaAudio: "de", mediaAudioOnly: false },
    ],
    [
      "audio only sends no variant",
      hls,
      { quality: "audioOnly", audio: 1 },
      { mediaVariant: null, mediaAudio: "de", mediaAudioOnly: true },
    ],
    [
      "a stream without audio entries",
      probed("hls", [entry("v")], []),
      { quality: 0, audio: null },
      { mediaVariant: "v", mediaAudio: null, mediaAudioOnly: false },
    ],
    [
      "indexes of an older answer fall back to the first",
      hls,
      { quality: 5, audio: 9 },
      { mediaVariant: "v1080", mediaAudio: "en", mediaAudioOnly: false },
    ],
    [
      "audio only without audio entries",
      probed("hls", [entry("v")], []),
      { quality: "audioOnly", audio: null },
      { mediaVariant: "v", mediaAudio: null, mediaAudioOnly: false },
    ],
    [
      "a page's size goes with its quality",
      site,
      { quality: 1, audio: 0 },
      { mediaVariant: "h360", mediaAudio: "a140", mediaAudioOnly: false, sizeHint: 3000 },
    ],
    [
      "a page's audio only takes the first audio size",
      site,
      { quality: "audioOnly", audio: 0 },
      { mediaVariant: null, mediaAudio: "a140", mediaAudioOnly: true, sizeHint: 700 },
    ],
    [
      "a page's quality of unknown size sends no hint",
      probed("site", [entry("h720")], []),
      { quality: 0, audio: null },
      { mediaVariant: "h720", mediaAudio: null, mediaAudioOnly: false },
    ],
    [
      "a stream's sizes are no hint",
      probed("dash", [entry("v", 5000)], []),
      { quality: 0, audio: null },
      { mediaVariant: "v", mediaAudio: null, mediaAudioOnly: false },
    ],
  ] as const)("confirms %s", (_, media, choice, request) => {
    expect(mediaRequest(media, choice)).toEqual({ kind: media.kind, ...request });
  });

  it("offers a separate audio choice for streams only", () => {
    expect(
      [hls, probed("dash", [], [entry("en")]), probed("hls", [entry("v")], []), site].map(offersAudioChoice),
    ).toEqual([true, true, false, false]);
  });

  it("writes the size after the label only when it is known", () => {
    const size = (n: number) => `${n / 1000} kB`;
    expect(mediaEntryText(entry("p720", 25_000), size)).toBe("P720 · ~25 kB");
    expect(mediaEntryText(entry("p720", 0), size)).toBe("P720 · ~0 kB");
    expect(mediaEntryText(entry("p720"), size)).toBe("P720");
  });

  it("says the core's Default and Best in the interface language, and heights as they are", async () => {
    setLanguage(await loadLanguage("de"));
    const size = (n: number) => `${n / 1000} kB`;
    expect(mediaEntryText({ ...entry("best"), label: "Default", size: 4000 }, size)).toBe("Standard · ~4 kB");
    expect(mediaEntryText({ ...entry("best"), label: "Best" }, size)).toBe("Beste");
    expect(mediaEntryText({ ...entry("h720"), label: "720p" }, size)).toBe("720p");
    setLanguage("en");
  });

  it.each([
    [null, []],
    [hls, []],
    [{ ...hls, encrypted: true }, ["Encrypted (DRM) stream — can't be saved."]],
    [{ ...hls, live: true }, ["Live stream — can't be saved yet."]],
    [
      { ...hls, encrypted: true, live: true },
      ["Encrypted (DRM) stream — can't be saved.", "Live stream — can't be saved yet."],
    ],
  ] as const)("%# refuses to save with %j", (media, texts) => {
    expect(mediaRefusals(media)).toEqual(texts);
  });
});

const page = (facts: Partial<MediaSite>, extra: Partial<MediaInfo> = {}): MediaInfo =>
  probed("site", [entry("h720")], [], {
    site: { title: "Clip", uploader: null, thumbnail: null, site: null, pageUrl: null, needsFfmpeg: false, ...facts },
    ...extra,
  });

describe("a video page's facts", () => {
  const seconds = (n: number) => `${n}s`;

  it.each([
    [
      "every fact",
      page({ site: "Vidsite", uploader: "Ann" }, { duration: 95.5 }),
      [
        ["Site", "Vidsite"],
        ["Uploader", "Ann"],
        ["Duration", "95.5s"],
      ],
    ],
    ["only what the tool gave", page({ uploader: "Ann" }), [["Uploader", "Ann"]]],
    ["empty texts are no facts", page({ site: "", uploader: "" }, { duration: 0 }), []],
    ["a duration that is no number of seconds", page({}, { duration: Number.NaN }), []],
    ["a page without its facts", probed("site", [], [], { duration: 12 }), [["Duration", "12s"]]],
    ["a stream has none", probed("hls", [], [], { duration: 30 }), []],
    ["no media", null, []],
  ] as const)("%s", (_, media, facts) => {
    expect(siteFacts(media, seconds).map((f) => [f.label, f.value])).toEqual(facts);
  });

  it.each([
    ["https://i.example/t.jpg", "https://i.example/t.jpg"],
    ["HTTPS://i.example/t.jpg", "HTTPS://i.example/t.jpg"],
    ["http://i.example/t.jpg", null],
    ["data:image/png;base64,AAAA", null],
    ["javascript:alert(1)", null],
    ["https:///t.jpg", null],
    ["", null],
  ])("shows the thumbnail %j as %j", (address, shown) => {
    expect(thumbnailAddress(page({ thumbnail: address }))).toBe(shown);
  });

  it("warns about ffmpeg only for a page whose best qualities need it", () => {
    expect([page({ needsFfmpeg: true }), page({}), probed("dash", [], []), null].map(needsFfmpeg)).toEqual([
      true,
      false,
      false,
      false,
    ]);
    expect(thumbnailAddress(probed("hls", [], []))).toBeNull();
  });
});

describe("installing the tool from the window", () => {
  function core(install: () => unknown) {
    const calls: string[] = [];
    const transport: Transport = {
      label: "fileinfo-3",
      call: async (command, args) => {
        calls.push(`${command} ${JSON.stringify(args)}`);
        if (command === "install_tool") return install();
        if (command === "probe_pending") return { kind: "site", media: page({ site: "Vidsite" }), needsTool: null };
        throw `Command ${command} not found`;
      },
      callBytes: async () => null,
      listen: async () => () => undefined,
      emit: async () => undefined,
      windowOp: async () => null,
    };
    replaceTransport(transport);
    return calls;
  }

  it("reads the address again once the tool is there", async () => {
    const calls = core(() => ({ found: true, managed: true, installable: true }));
    const found = await installToolAndProbe(3);
    expect(found.media?.site?.site).toBe("Vidsite");
    expect(calls).toEqual(["install_tool {}", 'probe_pending {"id":3}']);
  });

  it("asks nothing more when the install fails, and passes its sentence on", async () => {
    const calls = core(() => {
      throw "the yt-dlp download server answered 404 Not Found";
    });
    await expect(installToolAndProbe(3)).rejects.toBe("the yt-dlp download server answered 404 Not Found");
    expect(calls).toEqual(["install_tool {}"]);
  });
});

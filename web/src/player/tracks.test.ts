import { describe, expect, it } from "vitest";
import { track } from "./testTracks";
import {
  autoSubtitle,
  channelLabel,
  cleanTitle,
  codecName,
  describeTrack,
  normalizeLanguage,
  orderSubtitles,
  preferredAudio,
  resolutionLabel,
} from "./tracks";

describe("language codes", () => {
  it.each([
    ["ger", "de"],
    ["DEU", "de"],
    ["pt-BR", "pt"],
    ["es_419", "es"],
    ["yue", "yue"],
    ["tgl", "fil"],
    ["nno", "nn"],
    ["fr", "fr"],
    ["und", null],
    ["zxx", null],
    ["", null],
    [null, null],
    ["xyz", "xyz"],
  ])("%s → %s", (tag, code) => {
    expect(normalizeLanguage(tag)).toBe(code);
  });
});

describe("describing a track", () => {
  it.each([
    // language, title, locale → name, detail, flag
    ["pt-BR", "Portuguese (Brazil)", "en-GB", "Portuguese", "Brazil", "BR"],
    ["spa", "Latino", "en-GB", "Spanish", "Latino", "MX"],
    ["es-419", null, "en-GB", "Spanish", "", "MX"],
    ["eng", "English SDH", "en-GB", "English", "", "GB"],
    ["eng", "Commentary with the director", "en-GB", "English", "Commentary with the director", "GB"],
    ["eng", "English [American]", "en-GB", "English", "American", "GB"],
    ["eng", "English US", "en-GB", "English", "US", "US"],
    ["ger", "Deutsch (Forced)", "de-DE", "Deutsch", "", "DE"],
    ["fre", "Canadian French", "en-GB", "French", "Canadian", "CA"],
    ["und", "Director's cut", "en-GB", "Director's cut", "", null],
    [null, "(SDH)", "en-GB", null, "", null],
    ["baq", null, "en-GB", "Basque", "", null],
  ])("%s %s in %s", (language, title, locale, name, detail, flag) => {
    const got = describeTrack(track(0, { language, title }), locale);
    expect([got.name, got.detail, got.flag]).toEqual([name, detail, flag]);
  });

  it("reads the marks from the flags and from the title's whole words", () => {
    expect(describeTrack(track(0, { title: "English CC" }), "en-GB").sdh).toBe(true);
    expect(describeTrack(track(0, { title: "Accent" }), "en-GB").sdh).toBe(false);
    expect(describeTrack(track(0, { title: "Forced" }), "en-GB").forced).toBe(true);
    expect(describeTrack(track(0, { forced: true }), "en-GB").forced).toBe(true);
    expect(describeTrack(track(0, { title: "Director COMMENTARY" }), "en-GB").commentary).toBe(true);
  });

  it("cleans the title of the marks, the brackets and the edge punctuation", () => {
    expect(cleanTitle(" - [English] {Hearing Impaired} : ", "English")).toBe("");
    expect(cleanTitle("Signs | Songs /", null)).toBe("Signs | Songs");
    expect(cleanTitle("Forcedly Funny", null)).toBe("Forcedly Funny");
  });
});

describe("labels", () => {
  it.each([
    ["pcm_s16le", "PCM"],
    ["eac3", "Dolby Digital+"],
    ["wmav1", "WMA"],
    ["amr_wb", "AMR"],
    ["speex", "SPEEX"],
  ])("codec %s → %s", (codec, name) => expect(codecName(codec)).toBe(name));

  it.each([
    [null, null],
    [0, null],
    [1, "Mono"],
    [2, "Stereo"],
    [3, "2.1"],
    [6, "5.1"],
    [8, "7.1"],
    [4, "4 ch"],
  ])("channels %s → %s", (count, label) => expect(channelLabel(count, "Mono", "Stereo")).toBe(label));

  it.each([
    [7680, 4320, "8K"],
    [3840, 2160, "4K"],
    [2560, 1440, "1440p"],
    [1920, 800, "1080p"],
    [1280, 720, "720p"],
    [640, 360, "360p"],
    [null, 360, null],
  ])("picture %s×%s → %s", (w, h, label) => expect(resolutionLabel(w, h)).toBe(label));
});

describe("choosing tracks", () => {
  const audio = [
    track(1, { language: "eng", default: true }),
    track(2, { language: "ger", title: "Kommentar commentary" }),
    track(3, { language: "ger", described: true }),
    track(4, { language: "deu" }),
  ];

  it("prefers the remembered language, never a commentary or a description", () => {
    expect(preferredAudio(audio, "de")?.index).toBe(4);
    expect(preferredAudio(audio, "en")?.index).toBe(1);
    expect(preferredAudio(audio, "fr")).toBeNull();
    expect(preferredAudio(audio, null)).toBeNull();
  });

  const subs = [
    track(10, { language: "eng", default: true }),
    track(11, { language: "eng", sdh: true }),
    track(12, { language: "fre", title: "Forced" }),
    track(13, { language: "ger", text: false }),
    track(14, { language: "ger", forced: true }),
  ];

  it.each([
    ["the remembered language with its SDH-ness", subs, "en", { language: "en", sdh: true }, 11],
    ["the remembered language without it", subs, "en", { language: "en", sdh: false }, 10],
    ["a forced track of the audio language", subs, "fr", { language: "es", sdh: false }, 12],
    ["any forced track without an audio language", subs, null, null, 12],
    ["nothing once the user turned them off", subs.slice(0, 2), "en", { language: null, sdh: false }, null],
    ["the default track without a preference", subs.slice(0, 2), "en", null, 10],
    ["never a picture track", [subs[3]!], "de", { language: "de", sdh: false }, null],
  ])("%s", (_case, list, audioLanguage, preference, expected) => {
    expect(autoSubtitle(list, audioLanguage, preference)?.index ?? null).toBe(expected);
  });

  it("orders the subtitle rows by preferred language, name, forced, SDH, then probe order", () => {
    const list = [
      track(0, { language: "jpn" }),
      track(1, { language: "eng", forced: true }),
      track(2, { language: "eng", sdh: true }),
      track(3, { language: "ger" }),
      track(4, { language: "eng" }),
      track(5, { language: null }),
      track(6, { language: "ara" }),
    ];
    const rows = orderSubtitles(list, "en-GB", ["de", "en", null, "en"]);
    expect(rows.map((r) => r.track.index)).toEqual([3, 4, 2, 1, 6, 0, 5]);
    expect(rows.map((r) => r.pinned)).toEqual([true, true, true, true, false, false, false]);
  });
});

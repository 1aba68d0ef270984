import { describe, expect, it } from "vitest";
import {
  directSource,
  elementAddresses,
  playback,
  preparing,
  probeChoices,
  startPlayback,
  type Phase,
  type Playback,
  type PlaybackAction,
} from "./playback";
import type { MediaProbe, PlayInfo, PlayMode } from "./records";
import { track } from "./testTracks";

const info = (
  mode: PlayMode,
  video = ["http://a/1", "http://a/2"],
  audio: string[] = [],
  name = "Film.mkv",
): PlayInfo => ({
  mode,
  name,
  video,
  audio,
  audioOnly: false,
  external: null,
  externalAudio: null,
});
const probe = {
  audio: [track(1, { text: false }), track(2, { text: false, language: "de" })],
  subtitles: [],
  video: null,
  canEncodeVideo: false,
} as unknown as MediaProbe;
const mp4 = (video?: string[]) => info("file", video, [], "Film.mp4");
const probed = (remux = false): PlaybackAction => ({ type: "probed", probe, audio: null, subtitle: null, remux });

function after(actions: PlaybackAction[]): Playback {
  return actions.reduce(playback, startPlayback);
}

describe("playback", () => {
  // Each row: the actions from the start, and the phase they leave.
  const courses: [string, PlaybackAction[], Phase][] = [
    ["a file still being prepared waits", [{ type: "info", info: info("preparing") }], "waiting"],
    ["a file is probed before it plays", [{ type: "info", info: info("file") }], "probing"],
    ["a stream plays at once", [{ type: "info", info: info("stream") }], "playing"],
    ["separate tracks play at once", [{ type: "info", info: info("tracks") }], "playing"],
    ["a probed file the web view takes plays directly", [{ type: "info", info: info("file") }, probed()], "playing"],
    ["a probed file it cannot take is rewrapped", [{ type: "info", info: info("file") }, probed(true)], "remuxing"],
    [
      "a failed probe leaves the direct addresses",
      [{ type: "info", info: info("file") }, { type: "probeFailed" }],
      "playing",
    ],
    [
      "one failed address of two moves on",
      [{ type: "info", info: info("file") }, probed(), { type: "sourceFailed" }],
      "playing",
    ],
    [
      "a probed file whose addresses all fail is rewrapped",
      [{ type: "info", info: info("file") }, probed(), { type: "sourceFailed" }, { type: "sourceFailed" }],
      "remuxing",
    ],
    [
      "an unprobed file whose addresses all fail cannot play",
      [{ type: "info", info: info("file", ["http://a/1"]) }, { type: "probeFailed" }, { type: "sourceFailed" }],
      "failed",
    ],
    [
      "a stream whose address fails cannot play",
      [{ type: "info", info: info("stream", ["http://a/1"]) }, { type: "sourceFailed" }],
      "failed",
    ],
    [
      "a remux that fails cannot play",
      [{ type: "info", info: info("file") }, probed(true), { type: "unplayable" }],
      "failed",
    ],
    [
      "another sound rewraps a direct file",
      [{ type: "info", info: info("file") }, probed(), { type: "audio", track: probe.audio[1]! }],
      "remuxing",
    ],
    [
      "no subtitle leaves a direct file as it is",
      [{ type: "info", info: info("file") }, probed(), { type: "subtitle", track: null }],
      "playing",
    ],
    [
      "a later answer does not restart a file that plays",
      [{ type: "info", info: info("file") }, probed(), { type: "info", info: info("preparing") }],
      "playing",
    ],
    // An MP4 (a kind the web view plays unless a track says otherwise) does not wait for its probe.
    ["an MP4 plays before its probe answers", [{ type: "info", info: mp4() }], "playing"],
    ["a probe that finds nothing to change leaves it playing", [{ type: "info", info: mp4() }, probed()], "playing"],
    ["a probe that asks for the remux takes it over", [{ type: "info", info: mp4() }, probed(true)], "remuxing"],
    ["a failed probe leaves it playing", [{ type: "info", info: mp4() }, { type: "probeFailed" }], "playing"],
    [
      "addresses that all fail before the probe answers wait for it",
      [{ type: "info", info: mp4(["http://a/1"]) }, { type: "sourceFailed" }],
      "probing",
    ],
    [
      "its answer then rewraps the file, whatever it found",
      [{ type: "info", info: mp4(["http://a/1"]) }, { type: "sourceFailed" }, probed()],
      "remuxing",
    ],
    [
      "and a failed probe then means it cannot play",
      [{ type: "info", info: mp4(["http://a/1"]) }, { type: "sourceFailed" }, { type: "probeFailed" }],
      "failed",
    ],
    [
      "a second answer of the probe changes nothing",
      [{ type: "info", info: mp4() }, probed(), probed(true)],
      "playing",
    ],
    [
      "a choice does not bring a failed file back",
      [{ type: "info", info: info("stream", []) }, { type: "sourceFailed" }, { type: "audio", track: probe.audio[1]! }],
      "failed",
    ],
  ];
  it.each(courses)("%s", (_name, actions, phase) => {
    expect(after(actions).phase).toBe(phase);
  });

  it("a subtitle chosen while a file plays directly rewraps it", () => {
    const s = after([{ type: "info", info: info("file") }, probed(), { type: "subtitle", track: track(3) }]);
    expect(s.phase).toBe("remuxing");
    expect(s.subtitle?.index).toBe(3);
  });

  it("a failed address clears what was loaded and the next one is the source", () => {
    let s = after([
      { type: "info", info: info("tracks", ["http://v/1", "http://v/2"], ["http://s/1", "http://s/2"]) },
      { type: "loaded" },
    ]);
    expect(s.loaded).toBe(true);
    expect(directSource(s)).toEqual({ video: "http://v/1", audio: "http://s/1" });
    s = playback(s, { type: "sourceFailed" });
    expect(s.loaded).toBe(false);
    expect(directSource(s)).toEqual({ video: "http://v/2", audio: "http://s/2" });
  });

  it("is preparing until a file has its probe; an unavailable one is not preparing", () => {
    expect(preparing(startPlayback)).toBe(true);
    expect(preparing(after([{ type: "info", info: info("file") }]))).toBe(true);
    expect(preparing(after([{ type: "info", info: info("unavailable") }]))).toBe(false);
    expect(preparing(after([{ type: "info", info: info("file") }, probed(true)]))).toBe(false);
    expect(directSource(after([{ type: "info", info: info("file") }, probed(true)]))).toBeNull();
    // An MP4 that plays before its probe is preparing until its picture or the probe's answer.
    expect(preparing(after([{ type: "info", info: mp4() }]))).toBe(true);
    expect(directSource(after([{ type: "info", info: mp4() }]))).toEqual({ video: "http://a/1", audio: null });
    expect(preparing(after([{ type: "info", info: mp4() }, { type: "loaded" }]))).toBe(false);
    expect(preparing(after([{ type: "info", info: mp4() }, probed()]))).toBe(false);
  });
});

describe("probeChoices", () => {
  // A web view that takes H.264 and AAC.
  const webView = (type: string) => /avc1|mp4a/.test(type);
  const video = track(0, { codec: "h264", codecString: "avc1.64001f", channels: null, text: false });
  const english = track(1, { language: "eng", default: true, text: false });
  const german = track(2, { language: "ger", text: false });
  const subtitle = track(3, { language: "ger" });
  const file = { duration: 60, video, audio: [english, german], subtitles: [subtitle], canEncodeVideo: true };
  const none = { audioLanguage: null, subtitle: { language: null, sdh: false } };

  it.each([
    ["an MP4 the web view takes plays directly", "film.mp4", none, null, null, false],
    ["a Matroska file is rewrapped", "film.mkv", none, null, null, true],
    [
      "the remembered language over the default sound rewraps",
      "film.mp4",
      { ...none, audioLanguage: "de" },
      2,
      null,
      true,
    ],
    [
      "the remembered language of the default sound changes nothing",
      "film.mp4",
      { ...none, audioLanguage: "en" },
      null,
      null,
      false,
    ],
    [
      "a remembered subtitle is shown and rewraps",
      "film.mp4",
      { audioLanguage: null, subtitle: { language: "de", sdh: false } },
      null,
      3,
      true,
    ],
  ])("%s", (_name, name, remembered, audio, sub, remux) => {
    const choice = probeChoices(name, file, remembered, webView);
    expect([choice.audio?.index ?? null, choice.subtitle?.index ?? null, choice.remux]).toEqual([audio, sub, remux]);
  });
});

describe("elementAddresses", () => {
  const scheme = "zazidode://localhost/7/file/Film.mp4";
  const loopback = "http://127.0.0.1:4000/t/7/file/Film.mp4";
  // Each row: the mode and addresses, whether the web view's media element reads the scheme, and the video and audio left.
  const rows: [string, PlayInfo, boolean, string[], string[]][] = [
    ["a file in the program plays from the loopback address", info("file", [scheme, loopback]), false, [loopback], []],
    [
      "tracks keep their pairs",
      info(
        "tracks",
        [scheme, loopback],
        ["zazidode://localhost/7/track/audio", "http://127.0.0.1:4000/t/7/track/audio"],
      ),
      false,
      [loopback],
      ["http://127.0.0.1:4000/t/7/track/audio"],
    ],
    ["a stream keeps the scheme for its library", info("stream", [scheme, loopback]), false, [scheme, loopback], []],
    [
      "a web view that reads the scheme keeps the order",
      info("file", [scheme, loopback]),
      true,
      [scheme, loopback],
      [],
    ],
    ["no loopback address: the answer stays as it is", info("file", [scheme]), false, [scheme], []],
  ];
  it.each(rows)("%s", (_, given, readable, video, audio) => {
    const kept = elementAddresses(given, readable);
    expect(kept.video).toEqual(video);
    expect(kept.audio).toEqual(audio);
    expect(kept.mode).toBe(given.mode);
  });
});

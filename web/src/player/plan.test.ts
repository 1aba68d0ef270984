import { describe, expect, it } from "vitest";
import { escalate, needsRemux, playsBeforeProbe, remuxPlan, type TypeTest } from "./plan";
import type { MediaProbe, Track } from "./records";
import { track } from "./testTracks";

// A web view that takes H.264 and AAC and, like WebKitGTK, also claims AC-3.
const webView: TypeTest = (type) => /avc1|mp4a|ac-3|opus/.test(type);

const h264 = track(0, { codec: "h264", codecString: "avc1.64001f", channels: null });
const hevc = track(0, { codec: "hevc", codecString: "hvc1.1.6.L93.B0", channels: null });
const aac = track(1, { codec: "aac", codecString: "mp4a.40.2", channels: 2 });
const ac3 = track(2, { codec: "ac3", codecString: "ac-3", channels: 6 });

function probe(video: Track | null, audio: Track[], extra: Partial<MediaProbe> = {}): MediaProbe {
  return { duration: 120, video, audio, subtitles: [], canEncodeVideo: true, ...extra };
}

describe("the format test", () => {
  it.each([
    ["film.mkv", probe(h264, [aac]), aac, true],
    ["film.MKV", probe(h264, [aac]), aac, true],
    ["noextension", probe(h264, [aac]), aac, true],
    ["clip.webm", probe(hevc, [ac3]), ac3, false],
    ["song.FLAC", probe(null, [ac3]), ac3, false],
    ["film.mp4", probe(h264, [aac]), aac, false],
    ["film.mp4", probe(h264, [ac3]), ac3, true],
    ["film.mov", probe(hevc, [aac]), aac, true],
    ["song.m4a", probe(null, [aac]), aac, false],
  ])("%s", (name, p, audio, expected) => {
    expect(needsRemux(name, p, audio, webView)).toBe(expected);
  });
});

describe("playing before the probe", () => {
  // A kind the web view plays, or plays unless a track says otherwise, is tried at once.
  it.each([
    ["film.mp4", true],
    ["Film.M4V", true],
    ["clip.webm", true],
    ["song.opus", true],
    ["film.mkv", false],
    ["film.avi", false],
    ["noextension", false],
    ["film.mp4.part", false],
  ])("%s", (name, expected) => {
    expect(playsBeforeProbe(name)).toBe(expected);
  });
});

describe("the remux plan", () => {
  it("copies the video the web view takes and re-encodes AC-3 even at level 0", () => {
    const p = probe(h264, [aac, ac3], {
      subtitles: [track(3, { text: true }), track(4, { text: false }), track(5, { text: true })],
    });
    expect(remuxPlan(p, ac3, 0, webView)).toEqual({
      request: {
        videoStream: 0,
        videoCodec: "h264",
        videoTag: "avc1",
        encodeVideo: false,
        audioStream: 2,
        encodeAudio: true,
        audioChannels: 6,
        subtitleStreams: [3, 5],
      },
      mime: 'video/mp4; codecs="avc1.64001f,mp4a.40.2"',
      duration: 120,
    });
  });

  it.each([
    // level, video, canEncodeVideo → encodeVideo, encodeAudio, mime (null: no plan)
    [1, h264, true, false, true, 'video/mp4; codecs="avc1.64001f,mp4a.40.2"'],
    [2, h264, true, true, true, 'video/mp4; codecs="avc1.640028,mp4a.40.2"'],
    [0, hevc, true, true, false, 'video/mp4; codecs="avc1.640028,mp4a.40.2"'],
    [0, hevc, false, null, null, null],
    [2, h264, false, null, null, null],
  ])("at level %s", (level, video, canEncodeVideo, encodeVideo, encodeAudio, mime) => {
    const plan = remuxPlan(probe(video, [aac], { canEncodeVideo }), aac, level, webView);
    expect(plan && [plan.request.encodeVideo, plan.request.encodeAudio, plan.mime]).toEqual(
      mime === null ? null : [encodeVideo, encodeAudio, mime],
    );
  });

  it("plays sound alone as audio/mp4, and a picture without sound without an audio entry", () => {
    expect(remuxPlan(probe(null, [aac]), aac, 0, webView)?.mime).toBe('audio/mp4; codecs="mp4a.40.2"');
    const silent = remuxPlan(probe(h264, []), null, 0, webView);
    expect(silent?.mime).toBe('video/mp4; codecs="avc1.64001f"');
    expect(silent?.request.audioStream).toBeNull();
  });
});

describe("escalation", () => {
  it("skips ahead 1, 2, 4, 8, 16 s while proven, then re-encodes audio, then video, then gives up", () => {
    let state = { encodeLevel: 0, restarts: 0, position: 50, proven: true };
    const skips: (number | null)[] = [];
    for (;;) {
      const next = escalate(state, true);
      if (next.unplayable) break;
      skips.push(next.startAt === null ? -next.encodeLevel : next.startAt - state.position);
      state = { ...state, encodeLevel: next.encodeLevel, restarts: next.restarts };
    }
    expect(skips).toEqual([1, 2, 4, 8, 16, -1, -2]);
  });

  it("climbs the encode levels at once when playback was never proven, stopping before video without an encoder", () => {
    const first = escalate({ encodeLevel: 0, restarts: 0, position: 0, proven: false }, false);
    expect(first).toEqual({ encodeLevel: 1, restarts: 0, startAt: null, unplayable: false });
    expect(escalate({ encodeLevel: 1, restarts: 0, position: 0, proven: false }, false).unplayable).toBe(true);
  });
});

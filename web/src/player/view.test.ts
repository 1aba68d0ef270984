import { describe, expect, it } from "vitest";
import type { PlayStatus } from "./records";
import { clampSeek, clock, freshCues, statusLine, stepSpeed, windowSizeFor } from "./view";

function status(extra: Partial<PlayStatus>): PlayStatus {
  return {
    status: "downloading",
    downloaded: 0,
    size: null,
    speed: 0,
    eta: null,
    stage: null,
    ranges: [],
    canSeekAhead: true,
    error: null,
    ...extra,
  };
}

describe("player page rules", () => {
  it.each([
    [0, "0:00"],
    [59.9, "0:59"],
    [61, "1:01"],
    [3600, "1:00:00"],
    [36_061, "10:01:01"],
    [-1, "0:00"],
    [Infinity, "0:00"],
    [NaN, "0:00"],
  ])("clock %s → %s", (s, text) => expect(clock(s)).toBe(text));

  it.each([
    // wanted, status → where the seek goes on a 100 s media
    [50, null, 50],
    [150, null, 99.8],
    [-3, null, 0],
    [80, status({ canSeekAhead: false, ranges: [[0, 0.5]] }), 49],
    [80, status({ canSeekAhead: true, ranges: [[0, 0.5]] }), 80],
    [80, status({ canSeekAhead: false, ranges: [[0, 0.5]], status: "completed" }), 80],
    [80, status({ canSeekAhead: false, ranges: [] }), 0],
  ])("seeking to %s", (t, s, to) => expect(clampSeek(t, 100, s)).toBeCloseTo(to, 6));

  it("steps speeds within the list", () => {
    expect(stepSpeed(1, 1)).toBe(1.25);
    expect(stepSpeed(2, 1)).toBe(2);
    expect(stepSpeed(0.5, -1)).toBe(0.5);
    expect(stepSpeed(1.1, -1)).toBe(1);
  });

  it.each([
    [
      { width: 1920, height: 1080 },
      { width: 1920, height: 1040 },
      { width: 1180, height: 664 },
    ],
    [
      { width: 640, height: 360 },
      { width: 1920, height: 1040 },
      { width: 760, height: 428 },
    ],
    [
      { width: 640, height: 360 },
      { width: 800, height: 600 },
      { width: 640, height: 360 },
    ],
    [
      { width: 1080, height: 1920 },
      { width: 1920, height: 1000 },
      { width: 478, height: 850 },
    ],
  ])("sizes the window for %o on %o", (picture, screen, size) => expect(windowSizeFor(picture, screen)).toEqual(size));

  it.each([
    [null, null],
    [status({ status: "completed" }), "Download finished"],
    [status({ status: "failed" }), "Download stopped"],
    [status({ size: 1000, downloaded: 999 }), "Downloading 99%"],
    [status({}), "Downloading"],
  ])("status line of %o", (s, text) => {
    const line = statusLine(s);
    expect(line && line.text.replace("{percent}", line.vars?.percent ?? "")).toBe(text);
  });
});

describe("subtitle cues", () => {
  it("keeps a cue that two runs deliver once, and the same text at another time", () => {
    const seen = new Set<string>();
    const first = [
      { start: 1, end: 2, text: "Hello" },
      { start: 3, end: 4, text: "<b>there</b>" },
    ];
    expect(freshCues(seen, first)).toEqual(first);
    const again = [
      { start: 3, end: 4.5, text: "<b>there</b>" },
      { start: 5, end: 6, text: "Hello" },
    ];
    expect(freshCues(seen, again)).toEqual([{ start: 5, end: 6, text: "Hello" }]);
  });
});

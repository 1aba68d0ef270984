import { describe, expect, it } from "vitest";
import type { PlayStatus } from "./records";
import {
  bytesAt,
  freshStallWatch,
  STALL_NUDGE_MS,
  STALL_RELOAD_MS,
  STALL_RETRY_MS,
  watchStall,
  type StallAction,
} from "./stall";

type Look = { at: number; wanted?: boolean; time: number; haveBytes?: boolean };

// The actions of a run of looks, one per look.
function run(looks: Look[]): StallAction[] {
  let watch = freshStallWatch();
  return looks.map((l) => {
    const [next, action] = watchStall(watch, {
      now: l.at,
      wanted: l.wanted ?? true,
      time: l.time,
      haveBytes: l.haveBytes ?? true,
    });
    watch = next;
    return action;
  });
}

describe("watchStall", () => {
  it("nudges, then reloads, then nudges again while the time stands still with the bytes there", () => {
    // The first look only notes the time; the clock starts at the second.
    const t1 = 1500;
    const nudge = t1 + STALL_NUDGE_MS;
    const reload = nudge + STALL_RELOAD_MS;
    const looks: Look[] = [
      { at: 1000, time: 30 },
      { at: t1, time: 30 },
      { at: nudge - 1, time: 30 },
      { at: nudge, time: 30 },
      { at: reload - 1, time: 30 },
      { at: reload, time: 30 },
      { at: reload + STALL_RETRY_MS - 1, time: 30 },
      { at: reload + STALL_RETRY_MS, time: 30 },
    ];
    expect(run(looks)).toEqual(["none", "none", "none", "nudge", "none", "reload", "none", "nudge"]);
  });

  it("does nothing while playing, paused, or waiting for bytes that have not arrived", () => {
    const long = STALL_NUDGE_MS + STALL_RELOAD_MS + STALL_RETRY_MS;
    const cases: { name: string; looks: Look[] }[] = [
      { name: "time moves", looks: [0, 1, 2, 3].map((i) => ({ at: i * long, time: i * 0.5 })) },
      { name: "paused", looks: [0, 1, 2, 3].map((i) => ({ at: i * long, time: 5, wanted: false })) },
      {
        name: "the bytes are not there",
        looks: [0, 1, 2, 3].map((i) => ({ at: i * long, time: 5, haveBytes: false })),
      },
    ];
    for (const c of cases) expect(run(c.looks), c.name).toEqual(["none", "none", "none", "none"]);
  });

  it("counts from the moment the bytes arrive, and starts over once the time moves", () => {
    const actions = run([
      { at: 0, time: 60, haveBytes: false },
      { at: 10_000, time: 60, haveBytes: false },
      { at: 10_500, time: 60 }, // the download reached the position
      { at: 10_500 + STALL_NUDGE_MS - 1, time: 60 },
      { at: 10_500 + STALL_NUDGE_MS, time: 60 },
      { at: 13_000, time: 60.4 }, // the nudge helped
      { at: 13_500, time: 60.4 },
      { at: 13_500 + STALL_NUDGE_MS, time: 60.4 },
    ]);
    expect(actions).toEqual(["none", "none", "none", "none", "nudge", "none", "none", "nudge"]);
  });
});

describe("bytesAt", () => {
  const status = (over: Partial<PlayStatus>): PlayStatus => ({
    status: "downloading",
    downloaded: 0,
    size: 1000,
    speed: 0,
    eta: null,
    stage: null,
    ranges: [],
    canSeekAhead: true,
    error: null,
    ...over,
  });
  it.each([
    ["a completed download", status({ status: "completed" }), 90, true],
    [
      "inside a range with room after",
      status({
        ranges: [
          [0, 0.2],
          [0.7, 0.9],
        ],
      }),
      75,
      true,
    ],
    [
      "in the hole between ranges",
      status({
        ranges: [
          [0, 0.2],
          [0.7, 0.9],
        ],
      }),
      50,
      false,
    ],
    ["at the very edge of a range", status({ ranges: [[0, 0.5]] }), 49.9, false],
    ["a range with an unknown bound", status({ ranges: [[0, null]] }), 10, false],
    ["no status yet", null, 10, false],
  ])("%s", (_name, s, time, expected) => {
    expect(bytesAt(s, time, 100)).toBe(expected);
  });
});

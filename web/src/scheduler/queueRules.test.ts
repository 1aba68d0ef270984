import { describe, expect, it } from "vitest";
import { queueWith } from "../lib/testRecords";
import type { Queue } from "../types";
import { followStore, isModified, localDate, nextQueueName, withDay } from "./queueRules";

const q = (patch: Partial<Queue> = {}): Queue =>
  queueWith({ id: "q-1", name: "Nightly", running: false, items: [1, 2], filesAtOnce: 4, ...patch });

describe("new queue names", () => {
  it.each([
    [[], "Queue 1"],
    [["Queue 1", "Queue 3"], "Queue 2"],
    [["Queue 2"], "Queue 1"],
    [["Queue 1", "Queue 2", "queue 3"], "Queue 3"],
  ])("with %j the next is %s", (names, next) => expect(nextQueueName(names.map((name) => ({ name })))).toBe(next));
});

describe("the edited copy", () => {
  it("keeps its edits and takes the run state and items from the store", () => {
    const stored = q({ running: true, items: [2, 1, 7] });
    const out = followStore(q({ name: "Renamed", filesAtOnce: 2 }), stored);
    expect(out).toEqual({ ...stored, name: "Renamed", filesAtOnce: 2 });
    expect(isModified(out, stored)).toBe(true);
  });

  it.each<[string, Queue | null, Queue | null, boolean]>([
    ["same queue", q(), q(), false],
    ["only the run state differs", q(), q({ running: true }), false],
    ["only the items differ", q({ items: [] }), q({ items: [5] }), false],
    ["a limit differs", q({ filesAtOnce: 1 }), q(), true],
    ["nothing loaded", null, q(), false],
  ])("%s: modified %s", (_, working, stored, modified) => expect(isModified(working, stored)).toBe(modified));
});

describe("schedule fields", () => {
  it("writes local dates with padded parts", () => {
    expect(localDate(new Date(2026, 0, 5, 23, 59))).toBe("2026-01-05");
  });
  it.each([
    [[1, 5], 3, true, [1, 3, 5]],
    [[1, 3, 5], 3, false, [1, 5]],
    [[0, 6], 6, true, [0, 6]],
  ])("%j with day %s %s gives %j", (days, day, on, out) => expect(withDay(days, day, on)).toEqual(out));
});

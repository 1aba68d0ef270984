import { describe, expect, it, vi } from "vitest";
import { activeCount, countRows, rowCounter } from "./counts";
import { HeldChanges, mergeChanges, type Rows } from "./merge";
import { makeRow } from "./testRows";

describe("list counts", () => {
  it("counts the nodes, the statuses and the rate of running rows", () => {
    const rows: Rows = Object.fromEntries(
      [
        makeRow(1, { status: "completed", category: "music" }),
        makeRow(2, { status: "downloading", speed: 1500.4, queueId: "main" }),
        makeRow(3, { status: "connecting", speed: 99 }),
        makeRow(4, { status: "queued", queueId: "main" }),
      ].map((r) => [r.id, r]),
    );
    const c = countRows(rows);
    expect(c).toMatchObject({
      all: 4,
      finished: 1,
      unfinished: 3,
      "cat:music": 1,
      "cat:general": 3,
      "queue:main": 2,
      "status:queued": 1,
      rate: 1500,
    });
    expect(activeCount(c)).toBe(2);
  });

  it("follows merges and held changes from the rows they changed, as a full count would", () => {
    const count = rowCounter();
    let rows: Rows = Object.fromEntries(
      Array.from({ length: 50 }, (_, i) => [
        i + 1,
        makeRow(i + 1, { status: i % 3 ? "stopped" : "downloading", speed: i * 10.6 }),
      ]),
    );
    expect(count(rows)).toEqual(countRows(rows));
    const held = new HeldChanges();
    for (let step = 0; step < 30; step += 1) {
      const id = 1 + ((step * 17) % 50);
      const change = {
        items: [
          makeRow(id, {
            status: step % 4 ? "downloading" : "completed",
            speed: step * 33.3,
            category: step % 2 ? "music" : "general",
          }),
          makeRow(100 + step),
        ],
        removed: step % 5 === 0 ? [1 + ((step * 7) % 50)] : [],
      };
      if (step % 3 === 0) {
        held.hold(change);
        rows = held.apply(rows, []).downloads;
      } else {
        rows = mergeChanges(rows, [], change).downloads;
      }
      const values = vi.spyOn(Object, "values");
      const counted = count(rows);
      expect(values).not.toHaveBeenCalled();
      values.mockRestore();
      expect(counted).toEqual(expect.objectContaining(countRows(rows)));
      // Keys whose rows all left stay at zero.
      for (const [key, n] of Object.entries(counted)) expect(n).toBe(countRows(rows)[key] ?? 0);
    }
  });
});

import { describe, expect, it } from "vitest";
import { changedSince, HeldChanges, mergeChanges, type Rows } from "./merge";
import { makeRow } from "./testRows";

function rows(...ids: number[]): Rows {
  return Object.fromEntries(ids.map((id) => [id, makeRow(id)]));
}

describe("mergeChanges", () => {
  it("keeps the same objects when every item equals its stored row", () => {
    const d = rows(1, 2);
    const sel = [1];
    const r = mergeChanges(d, sel, { items: [makeRow(1), makeRow(2)], removed: [] });
    expect(r.downloads).toBe(d);
    expect(r.selected).toBe(sel);
  });

  it("replaces only differing rows and adds new ones", () => {
    const d = rows(1, 2);
    const r = mergeChanges(d, [], { items: [makeRow(1), makeRow(2, { downloaded: 5 }), makeRow(3)], removed: [] });
    expect(r.downloads[1]).toBe(d[1]);
    expect(r.downloads[2]?.downloaded).toBe(5);
    expect(Object.keys(r.downloads)).toEqual(["1", "2", "3"]);
  });

  it("a row with an extra key is a different row", () => {
    const d = rows(1);
    const item = { ...makeRow(1), extra: 1 } as unknown as ReturnType<typeof makeRow>;
    expect(mergeChanges(d, [], { items: [item], removed: [] }).downloads).not.toBe(d);
  });

  it.each([
    ["a selected row", [1, 2], [2]],
    ["an unselected row", [2], [2]],
  ])("removing %s", (_what, selected, after) => {
    const r = mergeChanges(rows(1, 2), selected, { items: [], removed: [1] });
    expect(r.downloads[1]).toBeUndefined();
    expect(r.selected).toEqual(after);
  });

  it("leaves the selection object alone when the removed row was not selected", () => {
    const sel = [2];
    expect(mergeChanges(rows(1, 2), sel, { items: [], removed: [1] }).selected).toBe(sel);
  });
});

describe("HeldChanges", () => {
  it.each([
    [
      "an item then its removal leaves no row",
      [
        { items: [makeRow(5)], removed: [] },
        { items: [], removed: [5] },
      ],
      false,
    ],
    [
      "a removal then a new item leaves the new row",
      [
        { items: [], removed: [5] },
        { items: [makeRow(5)], removed: [] },
      ],
      true,
    ],
  ])("%s", (_what, payloads, present) => {
    const held = new HeldChanges();
    for (const p of payloads) held.hold(p);
    const r = held.apply(rows(1, 5), []);
    expect(5 in r.downloads).toBe(present);
  });

  it("hundreds of held payloads apply as one change, the latest row winning", () => {
    const held = new HeldChanges();
    for (let i = 1; i <= 300; i += 1) held.hold({ items: [makeRow(1, { downloaded: i })], removed: [] });
    const r = held.apply(rows(1), []);
    expect(r.downloads[1]?.downloaded).toBe(300);
    expect(held.empty).toBe(true);
  });

  it("applying changes that equal the stored rows keeps the same objects", () => {
    const d = rows(1);
    const sel = [1];
    const held = new HeldChanges();
    held.hold({ items: [makeRow(1)], removed: [] });
    const r = held.apply(d, sel);
    expect(r.downloads).toBe(d);
    expect(r.selected).toBe(sel);
  });

  it("drops removed ids from the selection", () => {
    const held = new HeldChanges();
    held.hold({ items: [], removed: [1] });
    expect(held.apply(rows(1, 2), [1, 2]).selected).toEqual([2]);
  });
});

describe("changedSince", () => {
  const tick = (d: Rows, ...ids: number[]) =>
    mergeChanges(d, [], {
      items: ids.map((id) => makeRow(id, { downloaded: (d[id]?.downloaded ?? 0) + 1 })),
      removed: [],
    }).downloads;

  it("collects the ids of every merge between two maps, added and removed rows with them", () => {
    const a = rows(1, 2, 3);
    const b = tick(a, 1);
    const c = mergeChanges(b, [], { items: [makeRow(9)], removed: [2] }).downloads;
    const held = new HeldChanges();
    held.hold({ items: [makeRow(3, { downloaded: 7 })], removed: [] });
    const d = held.apply(c, []).downloads;
    expect(changedSince(a, d, 100)).toEqual(new Set([1, 2, 3, 9]));
    expect(changedSince(c, d, 100)).toEqual(new Set([3]));
    expect(changedSince(d, d, 100)).toEqual(new Set());
  });

  it.each<[string, (a: Rows) => [Rows, Rows]]>([
    ["maps not made by a merge", (a) => [a, rows(1, 2, 3)]],
    ["a map and the one it came from, the wrong way round", (a) => [tick(a, 1), a]],
    ["two maps merged from the same one", (a) => [tick(a, 1), tick(a, 2)]],
    ["more rows changed than the limit", (a) => [a, tick(a, 1, 2, 3)]],
    [
      "more merges than are remembered",
      (a) => {
        let d = a;
        for (let i = 0; i < 100; i += 1) d = tick(d, 1);
        return [a, d];
      },
    ],
  ])("answers null for %s", (_what, make) => {
    const [from, to] = make(rows(1, 2, 3));
    expect(changedSince(from, to, 2)).toBeNull();
  });
});

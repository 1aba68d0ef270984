import { describe, expect, it } from "vitest";
import { rowForKey, rowsInView, scrollRowIntoView } from "./rows";

describe("rowsInView", () => {
  it.each([
    // scrollTop, view height, rows, overscan → first, last
    [0, 240, 100, 2, 0, 12],
    [480, 240, 100, 2, 18, 32],
    [0, 240, 3, 2, 0, 3],
    // A list that shrank under a scroll position past its new end still shows its last rows.
    [2400, 240, 20, 2, 8, 20],
    [0, 240, 0, 2, 0, 0],
  ])("scrolled to %i in %i px over %i rows (overscan %i)", (scrollTop, height, count, overscan, first, last) => {
    expect(rowsInView(scrollTop, height, count, 24, overscan)).toEqual({ first, last });
  });
});

describe("scrollRowIntoView", () => {
  it.each([
    // scrollTop before, row → scrollTop after (a 240 px view of 24 px rows)
    [240, 5, 120], // above the view: its top comes to the top
    [0, 5, 0], // already whole in view: nothing moves
    [0, 12, 72], // below the view: its bottom comes to the bottom
  ])("from %i, row %i", (before, index, after) => {
    const el = { scrollTop: before, clientHeight: 240 } as HTMLElement;
    scrollRowIntoView(el, index, 24);
    expect(el.scrollTop).toBe(after);
  });
});

describe("rowForKey", () => {
  it.each([
    // key, current row (-1: none), rows → the row it moves to
    ["ArrowDown", -1, 5, 0],
    ["ArrowDown", 4, 5, 4],
    ["ArrowUp", -1, 5, 0],
    ["ArrowUp", 0, 5, 0],
    ["PageDown", 1, 30, 11],
    ["PageDown", 25, 30, 29],
    ["PageUp", 5, 30, 0],
    ["Home", 7, 30, 0],
    ["End", 7, 30, 29],
    ["Enter", 7, 30, null],
  ])("%s from %i of %i rows", (key, at, count, to) => {
    expect(rowForKey(key, at, count, 10)).toBe(to);
  });
});

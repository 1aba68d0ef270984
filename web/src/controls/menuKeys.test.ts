import { describe, expect, it } from "vitest";
import type { MenuItem } from "../store";
import { nextItem } from "./Menu";
import { AltTap } from "./MenuBar";

describe("moving through a menu from the keyboard", () => {
  // 0 usable, 1 separator, 2 disabled, 3 usable, 4 usable
  const items: MenuItem[] = [
    { label: "a" },
    { separator: true },
    { label: "b", disabled: true },
    { label: "c" },
    { label: "d" },
  ];
  it.each([
    ["down skips the separator and the disabled item", 0, 1, 3],
    ["down from the last goes round to the first", 4, 1, 0],
    ["up skips back over them", 3, -1, 0],
    ["up from the first goes round to the last", 0, -1, 4],
    ["down from nothing is the first usable", -1, 1, 0],
    ["up from past the end is the last usable", 5, -1, 4],
  ] as const)("%s", (_, from, step, expected) => {
    expect(nextItem(items, from, step)).toBe(expected);
  });

  it("stays put in a menu with nothing usable", () => {
    expect(nextItem([{ separator: true }, { label: "x", disabled: true }], 0, 1)).toBe(0);
  });
});

describe("a tap of Alt", () => {
  const down = (key: string, repeat = false) => ({ type: "keydown", key, repeat });
  const up = (key: string) => ({ type: "keyup", key });
  it.each([
    ["Alt down and up alone", [down("Alt"), up("Alt")], true],
    ["Alt held (repeats) and let go", [down("Alt"), down("Alt", true), down("Alt", true), up("Alt")], true],
    ["Alt with another key is a shortcut", [down("Alt"), down("x"), up("x"), up("Alt")], false],
    ["another key's release alone", [down("x"), up("x")], false],
    ["a second release after a tap", [down("Alt"), up("Alt"), up("Alt")], false],
  ] as const)("%s", (_, keys, tapped) => {
    const alt = new AltTap();
    const results = keys.map((k) => alt.key(k));
    expect(results[results.length - 1]).toBe(tapped);
  });

  it("a click or leaving the window while Alt is down cancels it", () => {
    const alt = new AltTap();
    alt.key(down("Alt"));
    alt.cancel();
    expect(alt.key(up("Alt"))).toBe(false);
  });
});

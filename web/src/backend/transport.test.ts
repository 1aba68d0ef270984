import { describe, expect, it } from "vitest";
import { windowCalls } from "./transport";

describe("the player window's operations as shell commands", () => {
  it.each([
    ["setFullscreen", { fullscreen: true }, "plugin:window|set_fullscreen", { fullscreen: true }],
    ["setFullscreen", {}, "plugin:window|set_fullscreen", { fullscreen: false }],
    ["isFullscreen", {}, "plugin:window|is_fullscreen", {}],
    ["setAlwaysOnTop", { alwaysOnTop: true }, "plugin:window|set_always_on_top", { alwaysOnTop: true }],
    ["setSize", { width: 1180, height: 664 }, "plugin:window|set_size", { width: 1180, height: 664 }],
    ["center", {}, "plugin:window|center", {}],
  ] as const)("%s %o", (op, args, command, sent) => {
    expect(windowCalls(op, { ...args })).toEqual([{ command, args: sent }]);
  });
});

import { describe, expect, it } from "vitest";
import { FitController, heightCap, type FitDeps } from "./fitHeight";

/** A window that takes the height it is given (or `clamp` of it), with a hand-driven clock. */
function fakeWindow(opts: { height: number; content: number; maximized?: boolean; clamp?: (h: number) => number }) {
  let now = 0;
  let pending: { at: number; fn: () => void } | null = null;
  const w = { height: opts.height, content: opts.content, sets: [] as number[] };
  const deps: FitDeps = {
    now: () => now,
    measure: () => ({ height: w.content, screenHeight: 1000, viewport: w.height }),
    later: (fn, ms) => (pending = { at: now + ms, fn }),
    windowState: async () => ({ maximized: !!opts.maximized, minimized: false, fullscreen: false }),
    innerHeight: async () => w.height,
    setInnerHeight: async (h) => {
      w.sets.push(h);
      w.height = opts.clamp ? opts.clamp(h) : h;
    },
    warn: () => undefined,
  };
  const fit = new FitController(deps);
  const advance = async (ms: number) => {
    now += ms;
    const p = pending;
    if (p && p.at <= now) {
      pending = null;
      p.fn();
    }
    await new Promise((r) => setTimeout(r, 0));
  };
  return { w, fit, advance };
}

describe("fit to content", () => {
  it("grows at once", async () => {
    const { w, fit, advance } = fakeWindow({ height: 300, content: 420 });
    fit.request();
    await advance(0);
    expect(w.sets).toEqual([420]);
  });

  it("shrinks only after 600 ms", async () => {
    const { w, fit, advance } = fakeWindow({ height: 400, content: 300 });
    fit.request();
    await advance(599);
    expect(w.sets).toEqual([]);
    await advance(1);
    expect(w.sets).toEqual([300]);
  });

  it.each([
    ["a shrink under 8 px", 400, 393],
    ["a difference under 2 px", 400, 401],
  ])("never resizes for %s", async (_what, height, content) => {
    const { w, fit, advance } = fakeWindow({ height, content });
    fit.request();
    await advance(1000);
    expect(w.sets).toEqual([]);
  });

  it("never resizes a maximised window", async () => {
    const { w, fit, advance } = fakeWindow({ height: 300, content: 500, maximized: true });
    fit.request();
    await advance(0);
    expect(w.sets).toEqual([]);
  });

  it("stops at the screen's cap", async () => {
    const { w, fit, advance } = fakeWindow({ height: 300, content: 5000 });
    fit.request();
    await advance(0);
    expect(w.sets).toEqual([heightCap(1000)]);
  });

  it("a height the window manager refuses is not asked for again", async () => {
    const { w, fit, advance } = fakeWindow({ height: 300, content: 500, clamp: (h) => Math.min(h, 450) });
    fit.request();
    await advance(0);
    await advance(1000);
    fit.request();
    await advance(1000);
    expect(w.sets).toEqual([500]);
  });

  it("a shrink right after the matching grow is taken as an oscillation and skipped", async () => {
    const { w, fit, advance } = fakeWindow({ height: 300, content: 400 });
    fit.request();
    await advance(0);
    w.content = 300;
    fit.request();
    await advance(600);
    await advance(1400);
    fit.request();
    await advance(600);
    expect(w.sets).toEqual([400]);
  });

  it("two grows within 500 ms: the second waits", async () => {
    const { w, fit, advance } = fakeWindow({ height: 300, content: 400 });
    fit.request();
    await advance(0);
    w.content = 500;
    fit.request();
    await advance(100);
    expect(w.sets).toEqual([400]);
    await advance(400);
    expect(w.sets).toEqual([400, 500]);
  });
});

describe("the cap", () => {
  // A margin short of the screen's work area, wherever the window stands on it.
  it.each<[string, number | null, number]>([
    ["no screen told", null, 820],
    ["an 800 px screen", 800, 720],
    ["a tiny screen still gets 200 px", 240, 200],
  ])("%s", (_what, screen, cap) => expect(heightCap(screen)).toBe(cap));
});

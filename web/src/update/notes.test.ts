import { describe, expect, it } from "vitest";
import { compareVersions, parseNotes, shownReleases, SpeedEstimate, type Release } from "./notes";

describe("compareVersions", () => {
  it.each([
    ["1.2.0", "1.2", 0],
    ["v1.10.0", "1.9.9", 1],
    ["1.0.0-beta", "1.0.0", -1],
    ["1.0.0-beta.2", "1.0.0-beta.11", -1],
    ["1.0.0-1", "1.0.0-alpha", -1],
    ["1.0.0-alpha", "1.0.0-alpha.1", -1],
    ["1.0.0-beta", "1.0.0-alpha", 1],
    ["2.0", "banana", null],
  ])("%s vs %s", (a, b, r) => expect(compareVersions(a, b)).toBe(r));
});

describe("parseNotes", () => {
  it("reads releases, groups, items and continuations", () => {
    const text = [
      "# Zorv changelog",
      "## v1.3.0 — 2026-11-02",
      "### New:",
      "- **Queues**: run at night",
      "  and on weekends",
      "* Dark themes",
      "<!-- hidden -->",
      "### Bug fixes",
      "1. Crash on start",
      "## 1.2.0",
      "Plain line",
      "### Empty",
    ].join("\r\n");
    expect(parseNotes(text)).toEqual<Release[]>([
      {
        version: "v1.3.0",
        date: "2026-11-02",
        groups: [
          { title: "New", kind: "new", items: ["**Queues**: run at night and on weekends", "Dark themes"] },
          { title: "Bug fixes", kind: "fixed", items: ["Crash on start"] },
        ],
      },
      { version: "1.2.0", date: null, groups: [{ title: "", kind: null, items: ["Plain line"] }] },
    ]);
  });

  it("text before any heading opens an untitled release", () => {
    expect(parseNotes("Fixed a thing\n\n- another")).toEqual([
      { version: null, date: null, groups: [{ title: "", kind: null, items: ["Fixed a thing", "another"] }] },
    ]);
  });
});

describe("shownReleases", () => {
  const rel = (version: string | null): Release => ({
    version,
    date: null,
    groups: [{ title: "", kind: null, items: ["x"] }],
  });
  it.each([
    ["newer ones only", [rel("1.3.0"), rel("1.2.0"), rel("1.1.0")], "1.1.0", ["1.3.0", "1.2.0"]],
    ["none newer: the first", [rel("1.1.0"), rel("1.0.0")], "1.1.0", ["1.1.0"]],
    ["a release without a version: all", [rel("1.3.0"), rel(null)], "1.1.0", ["1.3.0", null]],
    ["nothing", [], "1.0.0", []],
  ])("%s", (_what, releases, current, versions) =>
    expect(shownReleases(releases, current).map((r) => r.version)).toEqual(versions),
  );
});

describe("SpeedEstimate", () => {
  it("mixes later rates 70/30 and skips samples closer than 100 ms or going backwards", () => {
    const s = new SpeedEstimate();
    s.sample(0, 0);
    expect(s.rate).toBeNull();
    s.sample(1000, 1000);
    expect(s.rate).toBe(1000);
    s.sample(1050, 5000);
    expect(s.rate).toBe(1000);
    s.sample(2050, 5000);
    expect(s.rate).toBeCloseTo(700);
    s.sample(3050, 100);
    expect(s.rate).toBeCloseTo(700);
    s.clear();
    expect(s.rate).toBeNull();
  });
});

import { describe, expect, it } from "vitest";
import { readSelfTestQuery, testFileUrl } from "./query";
import { makeReport, runChecks, Skip, skipReason, type Check } from "./runner";

describe("readSelfTestQuery", () => {
  it("reads the folder, server and scenario from the window's hash", () => {
    const cases = [
      { hash: "#/selftest?", dir: "/tmp/zorv-selftest", base: "http://127.0.0.1:8765", scenario: "all" },
      {
        hash: "#/selftest?dir=/tmp/a&base=http://127.0.0.1:4000/",
        dir: "/tmp/a",
        base: "http://127.0.0.1:4000",
        scenario: "all",
      },
      // The window decodes like a form; the back end takes "dir" as written, so both agree only
      // for folders that need no escaping.
      { hash: "#/selftest?dir=/tmp/a%20b+c", dir: "/tmp/a b c", base: "http://127.0.0.1:8765", scenario: "all" },
      { hash: "#/selftest?dir=&only=whendone", dir: "", base: "http://127.0.0.1:8765", scenario: "whendone" },
      {
        hash: "#/selftest?only=play&url=x",
        dir: "/tmp/zorv-selftest",
        base: "http://127.0.0.1:8765",
        scenario: "play",
      },
      {
        hash: "#/selftest?only=play-later",
        dir: "/tmp/zorv-selftest",
        base: "http://127.0.0.1:8765",
        scenario: "play-later",
      },
    ];
    for (const c of cases) {
      const q = readSelfTestQuery(c.hash);
      expect({ dir: q.dir, base: q.base, scenario: q.scenario }, c.hash).toEqual({
        dir: c.dir,
        base: c.base,
        scenario: c.scenario,
      });
    }
  });

  it("splits each player script at its first bar only", () => {
    const js = encodeURIComponent("document.title = 'a|b'");
    const q = readSelfTestQuery(`#/selftest?only=play&js=1500|${js}&js=oops&js=|x`);
    expect(q.scripts).toEqual([
      { delayMs: 1500, js: "document.title = 'a|b'" },
      { delayMs: 0, js: "x" },
    ]);
  });

  it("makes test-server addresses with an escaped name", () => {
    expect(testFileUrl("http://h:1", "a b#.bin", 10)).toBe("http://h:1/file/a%20b%23.bin?size=10");
    expect(testFileUrl("http://h:1", "s.bin", 10, 150000)).toBe("http://h:1/file/s.bin?size=10&bps=150000");
  });
});

describe("runChecks", () => {
  function fakeClock(steps: number[]) {
    let i = 0;
    return () => steps[Math.min(i++, steps.length - 1)]!;
  }

  it("records passes, failures and skips in order, timed, and keeps going after a failure", async () => {
    const checks: Check[] = [
      { name: "passes", run: async () => "fine" },
      { name: "fails", run: async () => Promise.reject(new Error("timeout waiting for completed: status failed x")) },
      { name: "lost command", run: async () => Promise.reject(new Error("Command add_download not found")) },
      {
        name: "not built",
        needs: "grabber",
        run: async () => Promise.reject(new Error("Command grabber_start not found")),
      },
      { name: "decides", run: async () => Promise.reject(new Skip("no sound device")) },
      { name: "needs streams", needs: "streams", run: async () => Promise.reject(new Error("probe kind http")) },
      { name: "needs streams but works", needs: "streams", run: async () => "2 variants" },
      { name: "throws a text", run: async () => Promise.reject("plain text") },
    ];
    const seen: number[] = [];
    const results = await runChecks(checks, {
      missing: { streams: "no streams yet", grabber: "no grabber yet" },
      now: fakeClock([0, 12.4, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20]),
      onResult: (r) => seen.push(r.length),
    });
    expect(seen).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
    expect(results.map((r) => [r.name, r.ok, r.skipped ?? false, r.detail])).toEqual([
      ["passes", true, false, "fine"],
      ["fails", false, false, "timeout waiting for completed: status failed x"],
      ["lost command", false, false, "Command add_download not found"],
      ["not built", true, true, "skipped: no grabber yet (Command grabber_start not found)"],
      ["decides", true, true, "skipped: no sound device"],
      ["needs streams", true, true, "skipped: no streams yet (probe kind http)"],
      ["needs streams but works", true, false, "2 variants"],
      ["throws a text", false, false, "plain text"],
    ]);
    expect(results[0]!.ms).toBe(12);
  });

  it("does not excuse a check whose subsystem is present", () => {
    const check: Check = { name: "c", needs: "grabber", run: async () => "" };
    expect(skipReason(check, new Error("boom"), { streams: "no streams" })).toBeNull();
    expect(skipReason(check, new Error("Command grabber_start not found"), {})).toBeNull();
  });

  it("counts a skipped check neither as passed nor as failed", () => {
    const report = makeReport(
      [
        { name: "a", ok: true, detail: "", ms: 1 },
        { name: "b", ok: false, detail: "x", ms: 2 },
        { name: "c", ok: true, detail: "skipped: y", ms: 0, skipped: true },
      ],
      new Date(Date.UTC(2026, 0, 2, 3, 4, 5)),
    );
    expect(report).toMatchObject({ when: "2026-01-02T03:04:05.000Z", passed: 1, failed: 1, skipped: 1 });
    expect(report.results).toHaveLength(3);
  });
});

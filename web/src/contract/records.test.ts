// The defaults the page falls back on and the mock core's records must agree with records.json,
// which the core's own tests write from the records' descriptions (tests/core/contract). A
// disagreement fails here instead of showing up as a missing member in a real window. The page's
// record types themselves are the core's: contract/records.ts, which the core's command tests
// write, gives every record a command answers or takes and every event carries, and
// backend/contract.ts fails to compile where a type the page states itself differs.
import { describe, expect, it } from "vitest";
import { defaultSettings, queue, row } from "../mock/mock";
import { SOUND_DEFAULTS } from "../options/rules";
import { SCHEDULE_DEFAULTS } from "../scheduler/queueRules";
import contract from "./records.json";

type Kind = "null" | "boolean" | "number" | "string" | "array" | "object";
type CoreRecord = keyof typeof contract.records;
const members = (name: CoreRecord) => contract.records[name] as Record<string, Kind>;

function kindOf(v: unknown): Kind {
  if (v === null) return "null";
  if (Array.isArray(v)) return "array";
  return typeof v as Kind;
}

describe("the defaults the page and the mock core restate", () => {
  it("the queue editor's schedule and the sounds pane's sounds are the core's", () => {
    expect(SCHEDULE_DEFAULTS).toEqual(contract.defaults.Queue.schedule);
    expect(SOUND_DEFAULTS).toEqual(contract.defaults.Settings.sounds);
  });

  it("the mock's settings are the core's defaults, apart from the folder, the language and the layout", () => {
    const mock: Record<string, unknown> = { ...defaultSettings() };
    const core = contract.defaults.Settings as Record<string, unknown>;
    expect(Object.keys(mock).sort()).toEqual(Object.keys(core).sort());
    const differ = Object.keys(core).filter(
      (k) => JSON.stringify(mock[k]) !== JSON.stringify(core[k]).replaceAll("<downloads>", "/home/user/Downloads"),
    );
    expect(differ.sort()).toEqual(["language", "ui"]);
  });

  it("the mock's rows and queues carry the core's members with the core's kinds", () => {
    const cases: [string, Record<string, unknown>, CoreRecord][] = [
      [
        "row",
        row(1, "https://example.com/a.zip", { size: 10, error: "x" }) as unknown as Record<string, unknown>,
        "DownloadInfo",
      ],
      ["queue", queue("q-1", "Q") as unknown as Record<string, unknown>, "Queue"],
    ];
    for (const [what, value, core] of cases) {
      const theirs = members(core);
      expect(Object.keys(value).sort(), what).toEqual(Object.keys(theirs).sort());
      const wrong = Object.entries(value).filter(([k, v]) => theirs[k] !== "null" && kindOf(v) !== theirs[k]);
      expect(wrong, what).toEqual([]);
    }
    expect(queue("q-1", "Q")).toEqual({ ...contract.defaults.Queue, id: "q-1", name: "Q" });
  });
});

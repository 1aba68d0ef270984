import { beforeEach, describe, expect, it, vi } from "vitest";

import type { AppInfo } from "../types";
import { appInfoWith, settingsWith } from "./testRecords";

const appInfoCall = vi.fn();
vi.mock("../backend/backend", () => ({ backend: { appInfo: () => appInfoCall() } }));

const facts = await import("./buildFacts");
const { offersUpdates, offersUsageReports, statsPromptDue } = facts;

const full = appInfoWith({ version: "2.0.0", canUpdate: true, sendsUsageReports: true });
const bare = appInfoWith({ version: "2.0.0", canUpdate: false, sendsUsageReports: false });
// What a program older than these facts answered: the page must not take their absence for a yes.
const older = { version: "2.0.0", os: "linux" } as unknown as AppInfo;

describe("a build offers only what it can do", () => {
  it.each([
    ["an update key and a report address", full, true, true],
    ["neither", bare, false, false],
    ["an answer from an older program without the facts", older, false, false],
    ["no answer yet", null, false, false],
  ])("%s", (_what, info, updates, reports) => {
    expect(offersUpdates(info)).toBe(updates);
    expect(offersUsageReports(info)).toBe(reports);
  });

  it.each([
    ["asks once statistics are on and unanswered", full, settingsWith({ usageStats: true, ui: {} }), true],
    ["never in a build that sends no reports", bare, settingsWith({ usageStats: true, ui: {} }), false],
    ["not before the program has answered", null, settingsWith({ usageStats: true, ui: {} }), false],
    ["not once answered", full, settingsWith({ usageStats: true, ui: { statsPrompt: "ok" } }), false],
    ["not when statistics are off", full, settingsWith({ usageStats: false, ui: {} }), false],
    ["not before the settings are read", full, null, false],
  ])("the statistics card %s", (_what, info, settings, due) => expect(statsPromptDue(settings, info)).toBe(due));
});

describe("the program's answer about itself", () => {
  beforeEach(() => appInfoCall.mockReset());

  it("is asked again after a failure, then once for every caller", async () => {
    appInfoCall.mockRejectedValueOnce("the program is still starting").mockResolvedValue(bare);
    await expect(facts.appInfo()).rejects.toBe("the program is still starting");
    expect(facts.knownAppInfo()).toBeNull();
    const answers = await Promise.all([facts.appInfo(), facts.appInfo(), facts.appInfo()]);
    expect(answers).toEqual([bare, bare, bare]);
    expect(await facts.appInfo()).toBe(bare);
    expect(facts.knownAppInfo()).toBe(bare);
    expect(appInfoCall).toHaveBeenCalledTimes(2);
  });
});

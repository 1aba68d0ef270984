import { expect, it } from "vitest";
import { lockView, type ServiceLock } from "./serviceLock";

const base: ServiceLock = {
  locked: true,
  reason: "maintenance",
  title: "",
  message: "Back at noon",
  updateUrl: null,
  minVersion: null,
  appVersion: "1.2.0",
  checkedAt: null,
  enabled: true,
  lastError: null,
};

it.each<[string, Partial<ServiceLock>, boolean, Partial<ReturnType<typeof lockView>> | null]>([
  ["unlocked shows nothing", { locked: false }, false, null],
  [
    "maintenance without a title",
    {},
    false,
    { title: "Work is in progress", message: "Back at noon", focus: "check", downloadButton: false },
  ],
  ["maintenance with its own title", { title: "Planned work" }, false, { title: "Planned work" }],
  [
    "update without a message offers the download",
    { reason: "update", message: "", updateUrl: "https://x/dl" },
    false,
    {
      title: "Update required",
      message: "This version of Zorv is no longer supported. Please install the new version.",
      downloadButton: true,
      focus: "download",
    },
  ],
  [
    "a pending update replaces the download button",
    { reason: "update", updateUrl: "https://x/dl" },
    true,
    { downloadButton: false, focus: "update" },
  ],
  ["update without an address", { reason: "update" }, false, { downloadButton: false, focus: "check" }],
  [
    "required version line",
    { reason: "update", minVersion: "2.0", checkedAt: 1 },
    false,
    { lastLine: "Version 1.2.0 · required 2.0" },
  ],
])("%s", (_what, patch, pending, expected) => {
  const v = lockView({ ...base, ...patch }, pending);
  if (expected === null) expect(v).toBeNull();
  else expect(v).toMatchObject(expected);
});

it("names the time of the last check", () => {
  const at = new Date(2026, 0, 1, 9, 5).getTime();
  expect(lockView({ ...base, checkedAt: at }, false, "en-GB")?.lastLine).toBe("Last checked at 09:05");
});

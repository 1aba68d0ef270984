import { useEffect, useState } from "react";
import { backend, type AppInfo } from "../backend/backend";
import type { Settings } from "../types";

// What the program says about itself does not change while it runs: one answer serves every
// caller, and a failed call is asked again by the next one.
let known: AppInfo | null = null;
let asking: Promise<AppInfo> | null = null;

export function appInfo(): Promise<AppInfo> {
  if (known) return Promise.resolve(known);
  asking ??= backend.appInfo().then(
    (info) => (known = info),
    (e: unknown) => {
      asking = null;
      throw e;
    },
  );
  return asking;
}

/** The answer once it has arrived, else null. */
export function knownAppInfo(): AppInfo | null {
  return known;
}

/** The program's answer, null until it arrives. */
export function useAppInfo(): AppInfo | null {
  const [info, setInfo] = useState(known);
  useEffect(() => {
    if (!info) appInfo().then(setInfo, () => undefined);
  }, [info]);
  return info;
}

/** Only a build with an update key can check for updates; until the answer is in, nothing is offered. */
export function offersUpdates(info: AppInfo | null): boolean {
  return info?.canUpdate === true;
}

/** Only a build with a report address sends usage reports, so only such a build asks about them. */
export function offersUsageReports(info: AppInfo | null): boolean {
  return info?.sendsUsageReports === true;
}

/** Whether the usage-statistics card still waits for the user's answer. */
export function statsPromptDue(settings: Settings | null, info: AppInfo | null): boolean {
  return offersUsageReports(info) && settings?.usageStats === true && settings.ui?.statsPrompt === undefined;
}

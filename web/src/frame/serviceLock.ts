import type { ServiceLock } from "../contract/records";
import { t } from "../lib/i18n";

export type { ServiceLock };

export interface LockView {
  title: string;
  message: string | null;
  downloadButton: boolean;
  focus: "update" | "download" | "check";
  lastLine: string | null;
}

/** What the overlay says for a lock; null while nothing is to be shown. */
export function lockView(lock: ServiceLock | null, pendingUpdate: boolean, locale?: string): LockView | null {
  if (!lock || !lock.locked) return null;
  const update = lock.reason === "update";
  const title = update ? t("Update required") : lock.title ? lock.title : t("Work is in progress");
  const message =
    update && !lock.message
      ? t("This version of Zorv is no longer supported. Please install the new version.")
      : lock.message || null;
  const downloadButton = update && !!lock.updateUrl && !pendingUpdate;
  let lastLine: string | null = null;
  if (lock.checkedAt) {
    lastLine =
      update && lock.minVersion
        ? t("Version {current} · required {min}", { current: lock.appVersion ?? "", min: lock.minVersion })
        : t("Last checked at {time}", {
            time: new Date(lock.checkedAt).toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" }),
          });
  }
  return {
    title,
    message,
    downloadButton,
    focus: pendingUpdate ? "update" : downloadButton ? "download" : "check",
    lastLine,
  };
}

import { store } from "../store";
import type { CoreNotices } from "../contract/commands";
import type { Countdown, ToastLevel, ToastPayload, WhenDoneCountdown } from "../types";
import { mark, t } from "./i18n";

// The core's fixed sentences that a command's failure brings to a window, shown in the interface
// language (the sentences with arguments come with a code: see `coreSentence`).
export const KNOWN_ERRORS = [
  mark("Zorv is paused: work is in progress"),
  mark("no file manager is registered to open folders; install one, or open the folder yourself"),
  mark("this download offer has expired"),
  mark("this link list has expired"),
  mark("the download manager has closed"),
  mark("no such download"),
  mark("the download is still stopping; try again in a moment"),
  mark("download was removed"),
  mark("that part of the archive is not downloaded yet"),
  mark("the link leads to a web page"),
  mark("the server did not answer in time"),
  mark("the server sent Zorv a web page instead of the file"),
];

// The notices the core sends by code, with their {placeholders} as the core names its arguments:
// a code the core sends without its sentence here, or one the core no longer sends, fails to
// compile (contract/commands.ts), and the contract's tests compare the placeholders.
export const NOTICES: Record<keyof CoreNotices, string> = {
  actionFailed: mark("Could not perform the action: {error}"),
  addressUpdated: mark('Updated the address of "{name}"'),
  leftToBrowser: mark('Zorv could not download "{name}" ({error}); your browser is downloading it'),
  passwordNotStored: mark("the password for {target} could not be stored: {error}"),
  quotaReached: mark("Download quota reached ({mb} MB in {hours} h): queues are paused"),
  refreshAddress: mark(
    "Click the download link again in your browser: Zorv will take the new address for this download.",
  ),
  settingsNotSaved: mark("the settings could not be saved: {error}"),
};

/** A notice of the core in the interface language; one whose code is unknown here keeps the core's English sentence. */
export function noticeText(notice: ToastPayload): string {
  const texts: Record<string, string> = NOTICES;
  const text = notice.code && Object.prototype.hasOwnProperty.call(texts, notice.code) ? texts[notice.code] : undefined;
  return text ? t(text, notice.args ?? {}) : notice.message;
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") {
    return KNOWN_ERRORS.includes(error) ? t(error) : error;
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/** Runs a command call; a failure becomes an error notice and an undefined result. */
export async function runCommand<T>(promise: Promise<T>, what?: string): Promise<T | undefined> {
  try {
    return await promise;
  } catch (error) {
    const text = errorText(error);
    store.toast(what ? t("{what}: {error}", { what: t(what), error: text }) : text, "error");
    return undefined;
  }
}

/** A notice's level as the page shows it; a level the page does not know shows as information. */
export function toastLevel(level: string): ToastLevel {
  return level === "warn" || level === "error" ? level : "info";
}

/** Whether the when-done event counts down to an action (rather than telling that none is left). */
export function isCountdown(event: WhenDoneCountdown): event is Countdown {
  return event.action !== null;
}

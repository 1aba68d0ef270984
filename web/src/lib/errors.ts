import { store } from "../store";
import { mark, t } from "./i18n";

// Sentences of the core that a user acts on, shown in the interface language.
const KNOWN_ERRORS = [
  mark("Zorv is paused: work is in progress"),
  mark("no file manager is registered to open folders; install one, or open the folder yourself"),
];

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

import { store } from "../store";
import { mark, t } from "./i18n";

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") {
    return error === mark("Zorv is paused: work is in progress") ? t(error) : error;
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

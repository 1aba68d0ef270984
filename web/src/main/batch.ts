import type { BatchRequest } from "../backend/records";
import { t } from "../lib/i18n";

export type { BatchRequest };
export type BatchMode = BatchRequest["mode"];

export const SAMPLE_HOST = "example.com";

/** The problem with a pattern before it is sent, or null when it has exactly one "*". */
export function wildcardError(pattern: string): string | null {
  const n = pattern.split("*").length - 1;
  if (n === 0) return t("Put a * where the number or letter goes.");
  if (n > 1) return t("Use only one * wildcard.");
  return null;
}

/** What a From/To field keeps of the typed text: digits for numbers, the last character for letters. */
export function rangeField(text: string, mode: BatchMode): string {
  if (mode === "numbers") return text.replace(/\D+/g, "");
  return text.slice(-1);
}

export function paddingExample(width: number): string {
  return width === 0 ? t("no padding") : t("e.g. {example}", { example: "1".padStart(width, "0") });
}

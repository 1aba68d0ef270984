export const FEEDBACK_QUIET_MS = 604_800_000;

export type FeedbackDecision = { offer: boolean; store?: number };

/** Whether to offer the feedback prompt from the stored answer; `store` is a value to save first. */
export function feedbackDecision(stored: unknown, now: number): FeedbackDecision {
  if (stored === "never") return { offer: false };
  if (typeof stored !== "number" || !Number.isFinite(stored)) return { offer: true };
  if (stored > now) return { offer: false, store: now };
  return { offer: now - stored >= FEEDBACK_QUIET_MS };
}

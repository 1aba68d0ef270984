import { expect, it } from "vitest";
import { FEEDBACK_QUIET_MS, feedbackDecision } from "./feedback";

const now = 10 * FEEDBACK_QUIET_MS;
it.each([
  ["never asked", undefined, { offer: true }],
  ["a damaged value", "soon", { offer: true }],
  ["told never", "never", { offer: false }],
  ["asked a week ago", now - FEEDBACK_QUIET_MS, { offer: true }],
  ["asked yesterday", now - 86_400_000, { offer: false }],
  ["a time in the future is reset to now", now + 5, { offer: false, store: now }],
])("%s", (_what, stored, decision) => expect(feedbackDecision(stored, now)).toEqual(decision));

import { expect, it } from "vitest";
import { connectionMark, connectionStateText, segmentPercent } from "./connectionState";

it.each([
  ["Receiving data...", "Receiving data…", null],
  ["Connecting...", "Connecting…", null],
  ["Idle", "Idle", null],
  ["Error: timed out", "Error: timed out", "error"],
  ["Retrying in 5 s: reset by peer", "Retrying in 5 s: reset by peer", "warn"],
  ["Connection closed early, reconnecting", "Connection closed early, reconnecting", "warn"],
  ["Server refused a ranged request", "Server refused a ranged request", "warn"],
  ["3 of 12 segments", "3 of 12 segments", null],
  ["Something new...", "Something new…", null],
])("%j reads %j, marked %s", (state, text, mark) => {
  expect(connectionStateText(state)).toBe(text);
  expect(connectionMark(state)).toBe(mark);
});

it.each([
  [{ start: 0, end: 99, downloaded: 50 }, 50],
  [{ start: 100, end: 199, downloaded: 500 }, 100],
  [{ start: 0, end: null, downloaded: 0 }, 0],
  [{ start: 0, end: null, downloaded: 1 }, 100],
])("segmentPercent(%j) = %s", (seg, pct) => expect(segmentPercent(seg)).toBe(pct));

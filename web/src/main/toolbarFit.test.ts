import { expect, it } from "vitest";
import { EDGE_RESERVE, fitToolbar, OVERFLOW_BUTTON, SEARCH_RESERVE, splitInTwo } from "./toolbarFit";

const wide = [100, 80, 80];
const compact = [60, 40, 40];
const reserve = SEARCH_RESERVE + EDGE_RESERVE;

it.each([
  ["everything wide fits", reserve + 260, { compact: false, shown: 3 }],
  ["one pixel short of wide goes compact", reserve + 259, { compact: true, shown: 3 }],
  ["compact exactly fits", reserve + 140, { compact: true, shown: 3 }],
  ["short of compact keeps room for the overflow button", reserve + 139, { compact: true, shown: 2 }],
  ["only the overflow button and the first", reserve + OVERFLOW_BUTTON + 60, { compact: true, shown: 1 }],
  ["nothing but the overflow button", reserve + OVERFLOW_BUTTON + 59, { compact: true, shown: 0 }],
  ["narrower than the reserves", 50, { compact: true, shown: 0 }],
])("%s", (_what, inner, fit) => expect(fitToolbar(inner, wide, compact)).toEqual(fit));

// Wrapped labels come between one-line labels and icons only.
const wrapped = [90, 60, 60];
it.each([
  ["one-line labels fit", reserve + 260, { compact: false, shown: 3 }],
  ["wrapped labels fit", reserve + 259, { compact: false, shown: 3, wrapped: true }],
  ["wrapped labels exactly fit", reserve + 210, { compact: false, shown: 3, wrapped: true }],
  ["short of wrapped goes compact", reserve + 209, { compact: true, shown: 3 }],
])("%s, with wrapping measured", (_what, inner, fit) => expect(fitToolbar(inner, wide, compact, wrapped)).toEqual(fit));

// Tight wrapping comes after plain wrapping and before icons only.
const tight = [80, 50, 50];
it.each([
  ["wrapped labels fit", reserve + 210, { compact: false, shown: 3, wrapped: true }],
  ["tight labels fit", reserve + 209, { compact: false, shown: 3, wrapped: true, tight: true }],
  ["tight labels exactly fit", reserve + 180, { compact: false, shown: 3, wrapped: true, tight: true }],
  ["short of tight goes compact", reserve + 179, { compact: true, shown: 3 }],
])("%s, with tight wrapping measured", (_what, inner, fit) =>
  expect(fitToolbar(inner, wide, compact, wrapped, tight)).toEqual(fit),
);

// A wrapped label never takes a third line: it breaks once, where its longer line is shortest.
it.each<[string, [string, string?]]>([
  ["Supprimer les terminés", ["Supprimer", "les terminés"]],
  ["Удалить завершённые", ["Удалить", "завершённые"]],
  ["Arrêter la file d’attente", ["Arrêter la", "file d’attente"]],
  ["Optionen", ["Optionen"]],
  ["删除已完成", ["删除已完成"]],
])("%j breaks into %j", (label, lines) => expect(splitInTwo(label)).toEqual(lines));

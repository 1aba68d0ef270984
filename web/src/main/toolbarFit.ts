// How many toolbar buttons fit, and in which form; the rest go behind a "»" button.

export const SEARCH_RESERVE = 110;
export const EDGE_RESERVE = 8;
export const OVERFLOW_BUTTON = 26;

export interface Fit {
  compact: boolean;
  shown: number;
  // Labels broken onto more lines, so that long words still fit with their icons.
  wrapped?: boolean;
  // Wrapped in a smaller type with less space around, for the languages whose words are longest.
  tight?: boolean;
}

const sum = (xs: readonly number[]) => xs.reduce((a, b) => a + b, 0);

/**
 * A label in two lines, broken at the space that leaves the longer line shortest (by characters);
 * a label without a space stays one line.
 */
export function splitInTwo(label: string): [string, string?] {
  const words = label.trim().split(/\s+/);
  if (words.length < 2) return [label];
  let best = 1;
  let bestLength = Number.POSITIVE_INFINITY;
  for (let i = 1; i < words.length; i += 1) {
    const longer = Math.max(words.slice(0, i).join(" ").length, words.slice(i).join(" ").length);
    if (longer < bestLength) {
      bestLength = longer;
      best = i;
    }
  }
  return [words.slice(0, best).join(" "), words.slice(best).join(" ")];
}

/**
 * `inner` is the toolbar's width without its padding; widths are the measured buttons, with their
 * labels on one line, as icons only, with their labels wrapped and wrapped tight (when measured).
 */
export function fitToolbar(
  inner: number,
  wide: readonly number[],
  compact: readonly number[],
  wrapped?: readonly number[],
  tight?: readonly number[],
): Fit {
  const room = inner - SEARCH_RESERVE - EDGE_RESERVE;
  if (sum(wide) <= room) return { compact: false, shown: wide.length };
  if (wrapped?.length && sum(wrapped) <= room) return { compact: false, shown: wrapped.length, wrapped: true };
  if (tight?.length && sum(tight) <= room) return { compact: false, shown: tight.length, wrapped: true, tight: true };
  if (sum(compact) <= room) return { compact: true, shown: compact.length };
  let used = OVERFLOW_BUTTON;
  let shown = 0;
  for (const w of compact) {
    if (used + w > room) break;
    used += w;
    shown += 1;
  }
  return { compact: true, shown };
}

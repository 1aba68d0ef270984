// The number box's reading rules, apart from the component so they can be checked directly.

function read(text: string): number | null {
  if (text.trim() === "") return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

const clamp = (n: number, min: number, max: number) => Math.min(max, Math.max(min, n));

/** While typing: the value to report, or null. A number below the minimum waits for the blur. */
export function typedValue(text: string, value: number, min: number, max: number): number | null {
  const n = read(text);
  if (n === null || n < min) return null;
  const c = clamp(n, min, max);
  return c === value ? null : c;
}

/** On leaving the box: the value to report, or null (the box then shows the value again). */
export function blurValue(text: string, value: number, min: number, max: number): number | null {
  const n = read(text);
  if (n === null) return null;
  const c = clamp(n, min, max);
  return c === value ? null : c;
}

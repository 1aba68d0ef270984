// Where each file was left, kept in the page's storage as one object from file name to whole
// seconds. Its key order is the order of saving, so the oldest names go first when it is full.

export const POSITIONS_KEY = "zorv-player-positions";
export const MAX_POSITIONS = 200;

type Positions = Record<string, number>;

function read(storage: Storage): Positions {
  try {
    const value: unknown = JSON.parse(storage.getItem(POSITIONS_KEY) ?? "{}");
    return value && typeof value === "object" && !Array.isArray(value) ? (value as Positions) : {};
  } catch {
    return {};
  }
}

export function loadPosition(storage: Storage, name: string): number {
  const value = read(storage)[name];
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
}

/** Remembers position p of a media of length d; near the start or the end the entry goes instead. */
export function savePosition(storage: Storage, name: string, p: number, d: number): void {
  const positions = read(storage);
  delete positions[name];
  if (p > 30 && d - p > Math.min(60, d * 0.05)) positions[name] = Math.floor(p);
  const names = Object.keys(positions);
  for (let i = 0; names.length - i > MAX_POSITIONS; i += 1) delete positions[names[i]!];
  try {
    storage.setItem(POSITIONS_KEY, JSON.stringify(positions));
  } catch {
    // A full or refused storage loses the place, not the playback.
  }
}

// Release notes as the update dialog shows them: a light Markdown history read into releases,
// groups and items, and the versions compared with the running one.

export type GroupKind = "new" | "improved" | "fixed" | null;

export interface Group {
  title: string;
  kind: GroupKind;
  items: string[];
}

export interface Release {
  version: string | null;
  date: string | null;
  groups: Group[];
}

const KINDS: Record<string, GroupKind> = {
  new: "new",
  added: "new",
  features: "new",
  improved: "improved",
  changed: "improved",
  improvements: "improved",
  fixed: "fixed",
  fixes: "fixed",
  "bug fixes": "fixed",
};

const VERSION_IN_TITLE = /(?:^|\s)(v?\d+\.\d+(?:\.\d+)?(?:-[0-9A-Za-z]+(?:\.[0-9A-Za-z]+)*)?)/;
const DATE_IN_TITLE = /\d{4}-\d{2}-\d{2}/;

export function parseNotes(text: string): Release[] {
  const releases: Release[] = [];
  const release = () => {
    if (releases.length === 0) releases.push({ version: null, date: null, groups: [] });
    return releases[releases.length - 1]!;
  };
  const group = () => {
    const r = release();
    if (r.groups.length === 0) r.groups.push({ title: "", kind: null, items: [] });
    return r.groups[r.groups.length - 1]!;
  };
  const lines = text
    .replace(/\r\n?/g, "\n")
    .split("\n")
    .map((l) => l.replace(/\s+$/, ""));
  for (const line of lines) {
    const trimmed = line.trim();
    if (trimmed === "" || /^<!--.*-->$/.test(trimmed)) continue;
    const heading = /^(#{1,6})\s+(.*?)[\s#]*$/.exec(trimmed);
    if (heading) {
      const level = heading[1]!.length;
      const title = heading[2]!;
      if (level <= 2) {
        releases.push({
          version: VERSION_IN_TITLE.exec(title)?.[1] ?? null,
          date: DATE_IN_TITLE.exec(title)?.[0] ?? null,
          groups: [],
        });
      } else {
        const name = title.replace(/:$/, "");
        release().groups.push({ title: name, kind: KINDS[name.toLowerCase()] ?? null, items: [] });
      }
      continue;
    }
    const g = group();
    const item = /^(?:[-*+•]|\d+[.)])\s+(.*)$/.exec(trimmed);
    if (item) g.items.push(item[1]!);
    else if (/^\s/.test(line) && g.items.length > 0) g.items[g.items.length - 1] += ` ${trimmed}`;
    else g.items.push(trimmed);
  }
  return releases
    .map((r) => ({ ...r, groups: r.groups.filter((g) => g.items.length > 0) }))
    .filter((r) => r.groups.length > 0);
}

interface Parsed {
  nums: [number, number, number];
  pre: string[] | null;
}

function parseVersion(v: string): Parsed | null {
  const m = /^v?(\d+)\.(\d+)(?:\.(\d+))?(?:-([0-9A-Za-z]+(?:\.[0-9A-Za-z]+)*))?$/.exec(v.trim());
  if (!m) return null;
  return { nums: [Number(m[1]), Number(m[2]), Number(m[3] ?? 0)], pre: m[4] ? m[4].split(".") : null };
}

/** Negative, zero or positive as a is older, equal or newer than b; null when either is not a version. */
export function compareVersions(a: string, b: string): number | null {
  const pa = parseVersion(a);
  const pb = parseVersion(b);
  if (!pa || !pb) return null;
  for (let i = 0; i < 3; i += 1) {
    const d = pa.nums[i]! - pb.nums[i]!;
    if (d !== 0) return Math.sign(d);
  }
  if (!pa.pre || !pb.pre) return pa.pre === pb.pre ? 0 : pa.pre ? -1 : 1;
  for (let i = 0; i < Math.min(pa.pre.length, pb.pre.length); i += 1) {
    const x = pa.pre[i]!;
    const y = pb.pre[i]!;
    const xn = /^\d+$/.test(x);
    const yn = /^\d+$/.test(y);
    if (xn && yn && Number(x) !== Number(y)) return Math.sign(Number(x) - Number(y));
    if (xn !== yn) return xn ? -1 : 1;
    if (!xn && x !== y) return x < y ? -1 : 1;
  }
  return Math.sign(pa.pre.length - pb.pre.length);
}

/** The releases worth showing to someone running `current`. */
export function shownReleases(releases: Release[], current: string): Release[] {
  if (releases.length === 0) return [];
  const comparable = releases.every((r) => r.version !== null && compareVersions(r.version, current) !== null);
  if (!comparable) return releases;
  const newer = releases.filter((r) => (compareVersions(r.version!, current) ?? 0) > 0);
  return newer.length > 0 ? newer : releases.slice(0, 1);
}

/** A running estimate of bytes per second from progress samples. */
export class SpeedEstimate {
  private last: { at: number; bytes: number } | null = null;
  rate: number | null = null;

  sample(at: number, bytes: number): void {
    const prev = this.last;
    if (prev && at - prev.at >= 100 && bytes >= prev.bytes) {
      const r = ((bytes - prev.bytes) * 1000) / (at - prev.at);
      this.rate = this.rate === null ? r : 0.7 * this.rate + 0.3 * r;
    }
    this.last = { at, bytes };
  }

  clear(): void {
    this.last = null;
    this.rate = null;
  }
}

// A clean title and a short tag (season and episode, or year) from a download's file name.

export interface TitleTag {
  title: string;
  tag: string | null;
}

const EPISODE = String.raw`s\d{1,2}[ -]?e\d{1,3}|\d{1,2}x\d{2,3}`;
const YEAR = String.raw`19\d{2}|20\d{2}`;
const OTHER = String.raw`2160p|1440p|1080[pi]|720p|576p|480p|4k|8k|uhd|web[ -]?dl|web[ -]?rip|blu[ -]?ray|bdrip|brrip|hdrip|hdtv|dvdrip|remux|x264|x265|h ?264|h ?265|hevc|avc`;
const TOKEN = new RegExp(`(?<![\\p{L}\\p{N}])(?:(${EPISODE})|(${YEAR})|(?:${OTHER}))(?![\\p{L}\\p{N}])`, "giu");

export function titleAndTag(fileName: string): TitleTag {
  const base = fileName.replace(/\.[A-Za-z0-9]{2,5}$/, "").replace(/ \(\d+\)$/, "");
  if (/\s/.test(base)) return { title: base, tag: null };
  const spaced = base.replace(/[._]+/g, " ").trim();
  for (const match of spaced.matchAll(TOKEN)) {
    const before = spaced.slice(0, match.index).replace(/[\s\-–—([{]+$/, "");
    if (!before) continue;
    const [, episode, year] = match;
    const tag = episode ? episode.toUpperCase().replace(/[ -]/g, "") : (year ?? null);
    return { title: before, tag };
  }
  return { title: spaced, tag: null };
}

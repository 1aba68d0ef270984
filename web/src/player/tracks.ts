// Naming and choosing a probed file's tracks: languages with their flag region, clean titles,
// codec and channel labels, and which audio and subtitle track to pick from the remembered
// preferences. Pure functions; the texts of the file are only ever compared and returned.
import type { Track } from "./records";

// Three-letter codes (both forms) → two-letter code (or yue, fil) and the region its flag shows.
const LANGUAGE_ROWS =
  "afr af ZA;alb sq AL;sqi sq AL;amh am ET;ara ar SA;arm hy AM;hye hy AM;aze az AZ;baq eu -;eus eu -;" +
  "bel be BY;ben bn BD;bos bs BA;bul bg BG;bur my MM;mya my MM;cat ca -;chi zh CN;zho zh CN;cmn zh CN;" +
  "yue yue HK;hrv hr HR;cze cs CZ;ces cs CZ;dan da DK;dut nl NL;nld nl NL;eng en GB;est et EE;fil fil PH;" +
  "tgl fil PH;fin fi FI;fre fr FR;fra fr FR;geo ka GE;kat ka GE;ger de DE;deu de DE;gre el GR;ell el GR;" +
  "glg gl -;guj gu IN;heb he IL;hin hi IN;hun hu HU;ice is IS;isl is IS;ind id ID;gle ga IE;ita it IT;" +
  "jpn ja JP;kan kn IN;kaz kk KZ;khm km KH;kor ko KR;lao lo LA;lat la -;lav lv LV;lit lt LT;mac mk MK;" +
  "mkd mk MK;may ms MY;msa ms MY;mal ml IN;mar mr IN;mon mn MN;nep ne NP;nor no NO;nob no NO;nno nn NO;" +
  "pan pa IN;per fa IR;fas fa IR;pol pl PL;por pt PT;pus ps AF;rum ro RO;ron ro RO;rus ru RU;srp sr RS;" +
  "sin si LK;slo sk SK;slk sk SK;slv sl SI;spa es ES;swa sw KE;swe sv SE;tam ta IN;tel te IN;tha th TH;" +
  "tur tr TR;ukr uk UA;urd ur PK;vie vi VN;wel cy -;cym cy -;zul zu ZA";

const THREE = new Map<string, string>();
const REGION = new Map<string, string | null>();
for (const row of LANGUAGE_ROWS.split(";")) {
  const [three, two, region] = row.split(" ") as [string, string, string];
  THREE.set(three, two);
  REGION.set(two, region === "-" ? null : region);
}

const NO_LANGUAGE = new Set(["und", "zxx", "mis", "mul", "qaa"]);

/** A track's language tag as one code (two letters where the table has them), or null. */
export function normalizeLanguage(tag: string | null | undefined): string | null {
  if (!tag) return null;
  const code = tag.toLowerCase().split(/[-_]/)[0]!;
  if (code === "" || NO_LANGUAGE.has(code)) return null;
  return THREE.get(code) ?? code;
}

/** The region a language's flag shows when nothing else says which. */
export function defaultRegion(code: string): string | null {
  return REGION.get(code) ?? null;
}

const displayNames = new Map<string, Intl.DisplayNames | null>();
const nameCache = new Map<string, string>();

/** A language code's name in a locale, first letter upper-cased; the code upper-cased when unknown. */
export function languageName(code: string, locale: string): string {
  const key = `${locale}|${code}`;
  const cached = nameCache.get(key);
  if (cached !== undefined) return cached;
  if (!displayNames.has(locale)) {
    try {
      displayNames.set(
        locale,
        new Intl.DisplayNames([locale], { type: "language", languageDisplay: "standard", fallback: "none" }),
      );
    } catch {
      displayNames.set(locale, null);
    }
  }
  let name: string | undefined;
  try {
    name = displayNames.get(locale)?.of(code);
  } catch {
    name = undefined;
  }
  const shown = name ? name.charAt(0).toLocaleUpperCase(locale) + name.slice(1) : code.toUpperCase();
  nameCache.set(key, shown);
  return shown;
}

const escapeRe = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
// A whole word in any script: no letter or digit right before or after it.
const wordRe = (word: string, flags = "iu") => new RegExp(`(?<![\\p{L}\\p{N}])${word}(?![\\p{L}\\p{N}])`, flags);

const MARK_WORDS = wordRe("(?:sdh|cc|hearing impaired|forced)", "giu");

/** A track title without the accessibility words, the language's name, brackets and edge punctuation. */
export function cleanTitle(title: string, languageShown?: string | null): string {
  let text = title.replace(MARK_WORDS, " ");
  if (languageShown) {
    const name = languageShown.replace(/[^\p{L}\p{N}\s]/gu, "").trim();
    if (name) text = text.replace(wordRe(escapeRe(name), "giu"), " ");
  }
  text = text.replace(/[()[\]{}]/g, " ").replace(/\s+/g, " ");
  return text.replace(/^[\s\-–—:,.|/]+|[\s\-–—:,.|/]+$/g, "");
}

// Tested in this order against a track title; the US and GB tests are case-sensitive.
const REGION_HINTS: [(title: string) => boolean, string][] = [
  [(s) => /latin america|latino|latam|mexic/i.test(s), "MX"],
  [(s) => /brazil|brasil/i.test(s), "BR"],
  [(s) => /portugal/i.test(s), "PT"],
  [(s) => /canad|qu[eé]bec/i.test(s), "CA"],
  [(s) => /american|united states/.test(s) || wordRe("USA?", "u").test(s), "US"],
  [(s) => /british|united kingdom/.test(s) || wordRe("UK", "u").test(s), "GB"],
  [(s) => /austral/i.test(s), "AU"],
  [(s) => /castil|spain/i.test(s), "ES"],
  [(s) => /taiwan/i.test(s), "TW"],
  [(s) => /hong kong|cantonese/i.test(s), "HK"],
];

export function regionHint(title: string): string | null {
  return REGION_HINTS.find(([test]) => test(title))?.[1] ?? null;
}

function tagRegion(tag: string | null): string | null {
  const parts = (tag ?? "").split(/[-_]/);
  if (parts.length < 2) return null;
  const last = parts[parts.length - 1]!.toUpperCase();
  if (last === "419") return "MX";
  return /^[A-Z]{2}$/.test(last) ? last : null;
}

export interface TrackName {
  name: string | null;
  detail: string;
  flag: string | null;
  language: string | null;
  sdh: boolean;
  forced: boolean;
  commentary: boolean;
}

const hasWord = (title: string, words: string) => wordRe(`(?:${words})`).test(title);

/** How a track is shown in the interface locale: name, detail line, flag region and marks. */
export function describeTrack(track: Track, locale: string): TrackName {
  const language = normalizeLanguage(track.language);
  const shown = language ? languageName(language, locale) : null;
  const english = language ? languageName(language, "en") : null;
  const title = track.title ?? "";
  let cleaned = cleanTitle(title, english);
  if (shown && shown !== english) cleaned = cleanTitle(cleaned, shown);
  const flag = language ? (regionHint(title) ?? tagRegion(track.language) ?? defaultRegion(language)) : null;
  return {
    name: shown ?? (cleaned || null),
    detail: shown ? cleaned : "",
    flag,
    language,
    sdh: track.sdh || hasWord(title, "sdh|cc|hearing impaired"),
    forced: track.forced || hasWord(title, "forced"),
    commentary: track.commentary || /commentary/i.test(title),
  };
}

const CODEC_NAMES: Record<string, string> = {
  eac3: "Dolby Digital+",
  ac3: "Dolby Digital",
  truehd: "Dolby TrueHD",
  dts: "DTS",
  aac: "AAC",
  flac: "FLAC",
  opus: "Opus",
  vorbis: "Vorbis",
  mp3: "MP3",
  mp2: "MP2",
  alac: "ALAC",
  wmav2: "WMA",
  wmav1: "WMA",
  wmapro: "WMA Pro",
  amr_nb: "AMR",
  amr_wb: "AMR",
};

export function codecName(codec: string): string {
  if (codec.startsWith("pcm_")) return "PCM";
  return CODEC_NAMES[codec] ?? codec.toUpperCase();
}

export function channelLabel(count: number | null | undefined, mono: string, stereo: string): string | null {
  if (!count) return null;
  const named: Record<number, string> = { 1: mono, 2: stereo, 3: "2.1", 6: "5.1", 7: "6.1", 8: "7.1" };
  return named[count] ?? `${count} ch`;
}

export function resolutionLabel(width: number | null | undefined, height: number | null | undefined): string | null {
  if (!width || !height) return null;
  if (width >= 7000) return "8K";
  if (width >= 3200) return "4K";
  if (width >= 2300) return "1440p";
  if (width >= 1800) return "1080p";
  if (width >= 1200) return "720p";
  return `${height}p`;
}

export function defaultAudio(audio: Track[]): Track | null {
  return audio.find((a) => a.default) ?? audio[0] ?? null;
}

/** The audio track in the remembered language that is neither commentary nor description. */
export function preferredAudio(audio: Track[], preference: string | null | undefined): Track | null {
  if (!preference) return null;
  const fitting = audio.filter(
    (a) =>
      normalizeLanguage(a.language) === preference &&
      !a.commentary &&
      !a.described &&
      !/commentary/i.test(a.title ?? ""),
  );
  return fitting.find((a) => a.default) ?? fitting[0] ?? null;
}

export interface SubtitlePreference {
  language: string | null;
  sdh: boolean;
}

const isSdh = (t: Track) => t.sdh || hasWord(t.title ?? "", "sdh|cc");
const isForced = (t: Track) => t.forced || hasWord(t.title ?? "", "forced");

/** The subtitle track to show on opening, or null for none. */
export function autoSubtitle(
  subtitles: Track[],
  audioLanguage: string | null,
  preference: SubtitlePreference | null | undefined,
): Track | null {
  const usable = subtitles.filter((s) => s.text !== false);
  if (preference?.language) {
    const same = usable.filter((s) => normalizeLanguage(s.language) === preference.language && !isForced(s));
    const pick = same.find((s) => isSdh(s) === preference.sdh) ?? same[0];
    if (pick) return pick;
  }
  const forced = usable.find(
    (s) => isForced(s) && (audioLanguage === null || normalizeLanguage(s.language) === audioLanguage),
  );
  if (forced) return forced;
  if (preference && preference.language === null) return null;
  return usable.find((s) => s.default) ?? null;
}

export interface SubtitleRow {
  track: Track;
  position: number;
  name: TrackName;
  pinned: boolean;
}

/** Subtitle rows in the panel's order: preferred languages first (pinned), then by name and marks. */
export function orderSubtitles(
  subtitles: Track[],
  locale: string,
  preferred: (string | null | undefined)[],
): SubtitleRow[] {
  const languages = preferred.filter((p): p is string => !!p);
  const collator = new Intl.Collator(locale);
  const rows = subtitles.map((track, position) => {
    const name = describeTrack(track, locale);
    const found = name.language ? languages.indexOf(name.language) : -1;
    return { track, position, name, rank: found < 0 ? languages.length : found };
  });
  rows.sort((a, b) => {
    if (a.rank !== b.rank) return a.rank - b.rank;
    if (a.name.name !== b.name.name) {
      if (a.name.name === null) return 1;
      if (b.name.name === null) return -1;
      const byName = collator.compare(a.name.name, b.name.name);
      if (byName) return byName;
    }
    if (a.name.forced !== b.name.forced) return a.name.forced ? 1 : -1;
    if (a.name.sdh !== b.name.sdh) return a.name.sdh ? 1 : -1;
    return collator.compare(a.name.detail, b.name.detail) || a.position - b.position;
  });
  return rows.map(({ track, position, name, rank }) => ({ track, position, name, pinned: rank < languages.length }));
}

// Which of the core's addresses the web view's media element can read.
import type { PlayInfo } from "./records";

const SCHEME_PREFIX = "zazidode:";

/**
 * The answer with only the addresses this web view's media element can read. WebKitGTK's media
 * elements have no source for the program's own scheme, so in the program a file or a pair of
 * tracks plays from its loopback addresses: trying the scheme first only cost a failed load
 * before the first frame. Streams keep theirs (the HLS library fetches through the scheme), and an
 * answer with no other address is left as it is, so that it fails as before.
 */
export function elementAddresses(info: PlayInfo, schemeReadable: boolean): PlayInfo {
  if (schemeReadable || (info.mode !== "file" && info.mode !== "tracks")) return info;
  const keep = info.video.map((address) => !address.startsWith(SCHEME_PREFIX));
  if (!keep.includes(true)) return info;
  return { ...info, video: info.video.filter((_, i) => keep[i]), audio: info.audio.filter((_, i) => keep[i]) };
}

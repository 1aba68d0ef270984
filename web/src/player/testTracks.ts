// A probed track for tests: an AAC stereo stream unless told otherwise.
import type { Track } from "./records";

export function track(index: number, extra: Partial<Track> = {}): Track {
  return {
    index,
    codec: "aac",
    codecString: "mp4a.40.2",
    channels: 2,
    language: null,
    title: null,
    default: false,
    hdr: null,
    text: true,
    forced: false,
    sdh: false,
    commentary: false,
    described: false,
    ...extra,
  };
}

// The player's records as the core's player commands answer them (contract/records.ts), by the
// names the player's code uses.
import type { PlayInfo } from "../contract/records";

export type {
  MediaProbe,
  PlayInfo,
  PlayStatus,
  RemuxStart,
  SubtitleCue,
  Subtitles,
  Track,
  MediaPlayerRow as MediaPlayer,
} from "../contract/records";
export type { RemuxRequest } from "../backend/records";

export type PlayMode = PlayInfo["mode"];

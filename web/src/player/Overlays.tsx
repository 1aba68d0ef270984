// What shows over the picture: the card that says why nothing plays, the subtitle cue, the cover
// of a sound file, the title bar with its badges, and the remembered place's notice.
import { backend } from "../backend/backend";
import { runCommand } from "../lib/errors";
import { fileKind } from "../lib/files";
import { t } from "../lib/i18n";
import type { PlayStatus, SubtitleCue } from "./records";
import type { SubtitleSize } from "./TrackPanel";
import { clock } from "./view";

export interface CardProps {
  id: number;
  unavailable: boolean;
  unplayable: boolean;
  preparing: boolean;
  waiting: boolean;
  loaded: boolean;
  status: PlayStatus | null;
  onOtherPlayer: () => void;
}

function Waiting({ text }: { text: string }) {
  return (
    <div className="pl-card pl-wait">
      <span className="spinner" style={{ width: 28, height: 28 }} />
      {text}
    </div>
  );
}

export function Card({ id, unavailable, unplayable, preparing, waiting, loaded, status, onOtherPlayer }: CardProps) {
  const stopped = status?.status === "stopped" || status?.status === "failed";
  if (unavailable)
    return <div className="pl-card">{t("This video can be played when the download has finished.")}</div>;
  if (unplayable)
    return (
      <div className="pl-card">
        <div>{t("Zorv's player can't play this format.")}</div>
        <button type="button" onClick={onOtherPlayer}>
          {t("Open in another player")}
        </button>
      </div>
    );
  if (stopped && (waiting || preparing || !loaded))
    return (
      <div className="pl-card">
        <div>{status?.error ?? t("The download is stopped.")}</div>
        <button type="button" onClick={() => void runCommand(backend.startDownloads({ ids: [id] }))}>
          {t("Resume")}
        </button>
      </div>
    );
  if (stopped) return null;
  if (preparing) return <Waiting text={t("Preparing…")} />;
  if (waiting) return <Waiting text={t("Buffering…")} />;
  return null;
}

export function Cue({ cues, position, size }: { cues: SubtitleCue[]; position: number; size: SubtitleSize }) {
  // A time the core could not write as a number (not finite) comes as null: such a cue never shows.
  const cue = cues.find((c) => c.start !== null && c.end !== null && c.start <= position && position < c.end);
  if (!cue) return null;
  return (
    <div className={`pl-cue pl-cue-${size}`}>
      {cue.text.split("\n").map((text, i) => (
        <div key={i} dir="auto">
          {text}
        </div>
      ))}
    </div>
  );
}

export function Cover({ name, title }: { name: string; title: string }) {
  return (
    <div className="pl-cover">
      <span className={`kind-icon big kind-${fileKind(name)}`} aria-hidden />
      <div className="pl-cover-title">{title}</div>
    </div>
  );
}

export function TopBar({
  title,
  badges,
}: {
  title: string;
  badges: { tag: string | null; resolution: string | null; hdr: string | null; channels: string | null };
}) {
  const { tag, resolution, hdr, channels } = badges;
  return (
    <div className="pl-top">
      <span className="pl-title">{title}</span>
      {tag && <span className="pl-tag">{tag}</span>}
      {resolution && <span className="pl-badge">{resolution}</span>}
      {hdr && <span className="pl-badge pl-hdr">{hdr}</span>}
      {channels && <span className="pl-badge">{channels}</span>}
    </div>
  );
}

export function ResumeNotice({ at, onStartOver }: { at: number; onStartOver: () => void }) {
  return (
    <div className="pl-resume">
      {t("Continuing from {time}", { time: clock(at) })}
      <button type="button" onClick={onStartOver}>
        {t("Start over")}
      </button>
    </div>
  );
}

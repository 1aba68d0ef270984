// The bar under the picture: the seek line with the parts on disk, and the buttons.
import { useState, type MouseEvent as ReactMouseEvent, type PointerEvent as ReactPointerEvent } from "react";
import { formatSpeed } from "../lib/format";
import { t } from "../lib/i18n";
import { setUiPrefs } from "../lib/settings";
import type { PlayStatus } from "./records";
import type { PlayerActions } from "./usePlayerActions";
import type { Panel } from "./usePlayerInput";
import { clock, statusLine } from "./view";

export interface ControlsProps {
  position: number;
  duration: number;
  paused: boolean;
  volume: number;
  status: PlayStatus | null;
  remaining: boolean;
  fullscreen: boolean;
  panel: Panel;
  hasTracks: boolean;
  actions: PlayerActions;
  /** The place the knob is dragged to, while it is. */
  dragAt: number | null;
  onDrag: (at: number | null) => void;
  onOver: (over: boolean) => void;
  onPanel: (panel: Panel) => void;
  onFullscreen: () => void;
}

function SeekLine({ position, duration, status, remaining, actions, dragAt, onDrag }: ControlsProps) {
  const [hoverAt, setHoverAt] = useState<{ x: number; t: number } | null>(null);
  const shown = dragAt ?? position;
  const known = Number.isFinite(duration) && duration > 0;
  const fromPointer = (e: ReactMouseEvent<HTMLDivElement> | ReactPointerEvent<HTMLDivElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    const fraction = Math.max(0, Math.min(1, (e.clientX - box.left) / Math.max(1, box.width)));
    return fraction * (Number.isFinite(duration) ? duration : 0);
  };
  return (
    <div className="pl-seekline">
      <span className="pl-clock">{clock(shown)}</span>
      <div
        className="pl-seek"
        role="slider"
        aria-label={t("Position")}
        aria-valuemin={0}
        aria-valuemax={Number.isFinite(duration) ? Math.floor(duration) : 0}
        aria-valuenow={Math.floor(shown)}
        onPointerDown={(e) => {
          e.currentTarget.setPointerCapture?.(e.pointerId);
          onDrag(fromPointer(e));
        }}
        onPointerMove={(e) => {
          const at = fromPointer(e);
          setHoverAt({ x: e.clientX - e.currentTarget.getBoundingClientRect().left, t: at });
          if (dragAt !== null) onDrag(at);
        }}
        onPointerLeave={() => setHoverAt(null)}
        onPointerUp={(e) => {
          if (dragAt === null) return;
          actions.seekTo(fromPointer(e));
          onDrag(null);
        }}
      >
        {(status?.ranges ?? []).map(([from, to], i) =>
          from === null || to === null ? null : (
            <span
              key={i}
              className="pl-range"
              style={{ left: `${from * 100}%`, width: `${Math.max(0, to - from) * 100}%` }}
            />
          ),
        )}
        <span className="pl-played" style={{ width: `${known ? (shown / duration) * 100 : 0}%` }} />
        <span className="pl-knob" style={{ left: `${known ? (shown / duration) * 100 : 0}%` }} />
        {hoverAt && (
          <span className="pl-tip" style={{ left: hoverAt.x }}>
            {clock(hoverAt.t)}
          </span>
        )}
      </div>
      <button
        type="button"
        className="pl-clock pl-length"
        title={remaining ? t("Show the length") : t("Show the time left")}
        onClick={() => setUiPrefs({ playerRemaining: !remaining })}
      >
        {remaining ? `\u2212${clock(Math.max(0, duration - shown))}` : clock(duration)}
      </button>
    </div>
  );
}

function DownloadStatus({ status }: { status: PlayStatus | null }) {
  const line = statusLine(status);
  const text = line
    ? [
        t(line.text, line.vars).trim(),
        status && status.speed > 0 && status.status !== "completed" ? formatSpeed(status.speed) : "",
      ]
        .filter(Boolean)
        .join(" · ")
    : "";
  const percent = status?.status === "completed" ? 1 : status?.size ? Math.min(1, status.downloaded / status.size) : 0;
  return (
    <span className="pl-status">
      <span
        className={`pl-ring${status?.status === "completed" ? " done" : ""}`}
        style={{ background: `conic-gradient(var(--pl-ring) ${percent * 360}deg, transparent 0)` }}
        aria-hidden
      />
      <span className="pl-status-text">{text}</span>
    </span>
  );
}

export function Controls(props: ControlsProps) {
  const { paused, volume, status, fullscreen, panel, hasTracks, actions, onOver, onPanel, onFullscreen } = props;
  const { muted } = actions;
  return (
    <div className="pl-controls" onPointerEnter={() => onOver(true)} onPointerLeave={() => onOver(false)}>
      <SeekLine {...props} />
      <div className="pl-buttons">
        {/* The tip is drawn by the page: the web view keeps a native tooltip's text while the mouse stays, so it would
            still say "Play" after the click that started playback. */}
        <button
          type="button"
          className="pl-btn pl-tipped"
          data-tip={`${paused ? t("Play") : t("Pause")} (Space)`}
          aria-label={paused ? t("Play") : t("Pause")}
          onClick={actions.togglePlay}
        >
          <span className={paused ? "pl-icon-play" : "pl-icon-pause"} aria-hidden />
        </button>
        <button
          type="button"
          className="pl-btn"
          title={`${t("Back 10 seconds")} (J)`}
          aria-label={t("Back 10 seconds")}
          onClick={() => actions.skip(-10)}
        >
          −10
        </button>
        <button
          type="button"
          className="pl-btn"
          title={`${t("Forward 10 seconds")} (L)`}
          aria-label={t("Forward 10 seconds")}
          onClick={() => actions.skip(10)}
        >
          +10
        </button>
        <button
          type="button"
          className="pl-btn"
          title={`${muted ? t("Unmute") : t("Mute")} (M)`}
          aria-label={muted ? t("Unmute") : t("Mute")}
          onClick={actions.toggleMute}
        >
          <span className={muted || volume === 0 ? "pl-icon-muted" : "pl-icon-sound"} aria-hidden />
        </button>
        <input
          className="pl-volume"
          type="range"
          min={0}
          max={1}
          step={0.01}
          value={muted ? 0 : volume}
          aria-label={t("Volume")}
          onChange={(e) => actions.changeVolume(Number(e.target.value))}
        />
        <DownloadStatus status={status} />
        <span className="pl-spacer" />
        {hasTracks && (
          <button
            type="button"
            className="pl-btn pl-panel-toggle"
            title={`${t("Audio & subtitles")} (C)`}
            aria-label={t("Audio & subtitles")}
            aria-expanded={panel === "tracks"}
            onClick={() => onPanel(panel === "tracks" ? null : "tracks")}
          >
            <span className="pl-icon-cc" aria-hidden>
              CC
            </span>
          </button>
        )}
        <button
          type="button"
          className="pl-btn pl-panel-toggle"
          title={t("Playback options")}
          aria-label={t("Playback options")}
          aria-expanded={panel === "more"}
          onClick={() => onPanel(panel === "more" ? null : "more")}
        >
          <span className="pl-icon-more" aria-hidden>
            ⋯
          </span>
        </button>
        <button
          type="button"
          className="pl-btn"
          title={`${fullscreen ? t("Exit full screen") : t("Full screen")} (F)`}
          aria-label={fullscreen ? t("Exit full screen") : t("Full screen")}
          onClick={onFullscreen}
        >
          <span className={fullscreen ? "pl-icon-shrink" : "pl-icon-expand"} aria-hidden />
        </button>
      </div>
    </div>
  );
}

// "Playback options": the speed, keeping the window on top, and the outside players.
import { useEffect, useRef, type KeyboardEvent } from "react";
import { t } from "../lib/i18n";
import type { MediaPlayer } from "./records";
import { SPEEDS } from "./view";

interface MorePanelProps {
  speed: number;
  keepOnTop: boolean;
  players: MediaPlayer[];
  /** While the page prepares or the download cannot be played yet, nothing can be handed over. */
  playersDisabled: boolean;
  onSpeed: (speed: number) => void;
  onKeepOnTop: (on: boolean) => void;
  onPlayer: (path: string) => void;
  onChoosePlayer: () => void;
  onClose: () => void;
}

export function MorePanel(props: MorePanelProps) {
  const rootRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    rootRef.current?.querySelector<HTMLElement>(".pl-speed[aria-checked=true]")?.focus();
  }, []);
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    e.stopPropagation();
    props.onClose();
  };
  return (
    <div className="pl-panel pl-more" role="dialog" aria-label={t("Playback options")} ref={rootRef} onKeyDown={onKey}>
      <div className="pl-head">{t("Speed")}</div>
      <div className="pl-speeds">
        {SPEEDS.map((s) => (
          <button
            type="button"
            role="menuitemradio"
            aria-checked={Math.abs(props.speed - s) < 1e-9}
            key={s}
            className="pl-speed pl-choice"
            onClick={() => props.onSpeed(s)}
          >
            {`${s}×`}
          </button>
        ))}
      </div>
      <label className="pl-switch">
        <input
          type="checkbox"
          role="switch"
          checked={props.keepOnTop}
          onChange={(e) => props.onKeepOnTop(e.target.checked)}
        />
        {t("Keep on top")}
      </label>
      <div className="pl-head">{t("Open in…")}</div>
      <div className="pl-players">
        {props.players.map((p) => (
          <button
            type="button"
            key={`${p.path}#${p.name}`}
            className="pl-choice"
            disabled={props.playersDisabled}
            title={p.path}
            onClick={() => props.onPlayer(p.path)}
          >
            {p.name}
          </button>
        ))}
        <button type="button" className="pl-choice" disabled={props.playersDisabled} onClick={props.onChoosePlayer}>
          {t("Choose a player…")}
        </button>
      </div>
    </div>
  );
}

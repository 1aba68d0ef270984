// "Audio & subtitles": one column per kind of track, each row named in the interface language
// with its flag, detail, codec and marks; the subtitle column ordered with the preferred
// languages pinned on top and searchable when it is long.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { mark, t } from "../lib/i18n";
import { Flag } from "./Flag";
import type { Track } from "./records";
import { channelLabel, codecName, describeTrack, orderSubtitles, type TrackName } from "./tracks";

export type SubtitleSize = "s" | "m" | "l";

const SIZES: [SubtitleSize, string][] = [
  ["s", mark("Small")],
  ["m", mark("Medium")],
  ["l", mark("Large")],
];

interface TrackPanelProps {
  audio: Track[];
  subtitles: Track[];
  audioIndex: number | null;
  subtitleIndex: number | null;
  locale: string;
  /** The preferred subtitle languages, in order, fixed when the panel opens. */
  preferred: (string | null)[];
  size: SubtitleSize;
  onAudio: (track: Track) => void;
  onSubtitle: (track: Track | null) => void;
  onSize: (size: SubtitleSize) => void;
  onClose: () => void;
}

function Chips({ name, track, withDefault }: { name: TrackName; track: Track; withDefault: boolean }) {
  return (
    <>
      {name.forced && <span className="pl-chip">{t("Forced")}</span>}
      {name.sdh && <span className="pl-chip">{t("SDH")}</span>}
      {name.commentary && <span className="pl-chip">{t("Commentary")}</span>}
      {track.described && <span className="pl-chip">{t("Audio description")}</span>}
      {withDefault && track.default && <span className="pl-chip">{t("Default")}</span>}
    </>
  );
}

export function TrackPanel(props: TrackPanelProps) {
  const { audio, subtitles, locale } = props;
  const [search, setSearch] = useState("");
  const rootRef = useRef<HTMLDivElement>(null);
  // Fixed when the panel opens: a choice made in it does not reorder the rows under the pointer.
  const [preferred] = useState(props.preferred);
  const rows = useMemo(() => orderSubtitles(subtitles, locale, preferred), [subtitles, locale, preferred]);
  const needle = search.trim().toLocaleLowerCase(locale);
  const shown = needle
    ? rows.filter((r) =>
        [r.name.name ?? "", r.name.detail, r.name.language ?? ""].some((s) =>
          s.toLocaleLowerCase(locale).includes(needle),
        ),
      )
    : rows;
  const pinnedCount = needle ? 0 : rows.filter((r) => r.pinned).length;

  useEffect(() => {
    const root = rootRef.current;
    if (!root) return;
    root
      .querySelectorAll<HTMLElement>("[aria-checked=true]")
      .forEach((el) => el.scrollIntoView?.({ block: "nearest" }));
    const first = root.querySelector<HTMLElement>(
      subtitles.length ? ".pl-col-subs [aria-checked=true]" : "[aria-checked=true]",
    );
    first?.focus();
  }, [subtitles.length]);

  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const root = rootRef.current;
    if (!root) return;
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      props.onClose();
      return;
    }
    const target = e.target as HTMLElement;
    if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
      if (target.tagName === "INPUT") return;
      const column = root.querySelector(e.key === "ArrowLeft" ? ".pl-col-audio" : ".pl-col-subs");
      column?.querySelector<HTMLElement>("[aria-checked=true]")?.focus();
      e.preventDefault();
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const column = target.closest(".pl-col");
    if (!column) return;
    if (target.tagName === "INPUT" && e.key === "ArrowUp") return;
    const items = [...column.querySelectorAll<HTMLElement>("input, [role=menuitemradio]:not([aria-disabled=true])")];
    const at = items.indexOf(target);
    const next = items[Math.max(0, Math.min(items.length - 1, at + (e.key === "ArrowDown" ? 1 : -1)))];
    next?.focus();
    e.preventDefault();
  };

  return (
    <div
      className="pl-panel pl-tracks"
      role="dialog"
      aria-label={t("Audio & subtitles")}
      ref={rootRef}
      onKeyDown={onKey}
    >
      <div className="pl-columns">
        {audio.length > 0 && (
          <div className="pl-col pl-col-audio">
            <div className="pl-head">{t("Audio")}</div>
            <div className="pl-rows">
              {audio.map((track, i) => {
                const name = describeTrack(track, locale);
                const facts = [
                  name.detail,
                  codecName(track.codec),
                  channelLabel(track.channels, t("Mono"), t("Stereo")),
                ]
                  .filter(Boolean)
                  .join(" · ");
                return (
                  <button
                    type="button"
                    role="menuitemradio"
                    aria-checked={track.index === props.audioIndex}
                    key={track.index}
                    className="pl-row"
                    onClick={() => props.onAudio(track)}
                  >
                    <Flag region={name.flag} />
                    <span className="pl-row-text">
                      <span className="pl-row-name">{name.name ?? t("Track {n}", { n: i + 1 })}</span>
                      <span className="pl-row-detail">{facts}</span>
                      <span className="pl-chips">
                        <Chips name={name} track={track} withDefault={audio.length > 1} />
                      </span>
                    </span>
                  </button>
                );
              })}
            </div>
          </div>
        )}
        {subtitles.length > 0 && (
          <div className="pl-col pl-col-subs">
            <div className="pl-head">{t("Subtitles")}</div>
            {subtitles.length > 7 && (
              <input
                className="pl-search"
                type="search"
                placeholder={t("Search")}
                aria-label={t("Search")}
                value={search}
                onChange={(e) => setSearch(e.target.value)}
              />
            )}
            <div className="pl-rows">
              {!needle && (
                <button
                  type="button"
                  role="menuitemradio"
                  aria-checked={props.subtitleIndex === null}
                  className="pl-row"
                  onClick={() => props.onSubtitle(null)}
                >
                  <span className="pl-flag pl-flag-space" aria-hidden />
                  <span className="pl-row-text">
                    <span className="pl-row-name">{t("Off")}</span>
                  </span>
                </button>
              )}
              {shown.map((row, i) => (
                <div key={row.track.index} className="pl-row-wrap">
                  <button
                    type="button"
                    role="menuitemradio"
                    aria-checked={row.track.index === props.subtitleIndex}
                    aria-disabled={!row.track.text}
                    disabled={!row.track.text}
                    className="pl-row"
                    onClick={() => props.onSubtitle(row.track)}
                  >
                    <Flag region={row.name.flag} />
                    <span className="pl-row-text">
                      <span className="pl-row-name">{row.name.name ?? t("Track {n}", { n: row.position + 1 })}</span>
                      <span className="pl-row-detail">
                        {row.track.text ? row.name.detail : t("Pictures, can't be shown")}
                      </span>
                      <span className="pl-chips">
                        <Chips name={row.name} track={row.track} withDefault={false} />
                      </span>
                    </span>
                  </button>
                  {i === pinnedCount - 1 && pinnedCount < shown.length && (
                    <div className="pl-divider" role="separator" />
                  )}
                </div>
              ))}
              {needle && shown.length === 0 && <div className="pl-none">{t("No matches")}</div>}
            </div>
          </div>
        )}
      </div>
      <div className="pl-foot">
        <span>{t("Text size")}</span>
        {SIZES.map(([size, label]) => (
          <button
            type="button"
            key={size}
            aria-pressed={props.size === size}
            className="pl-choice"
            onClick={() => props.onSize(size)}
          >
            {t(label)}
          </button>
        ))}
      </div>
    </div>
  );
}

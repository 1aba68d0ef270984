// What the user does to playback from the buttons, the panels and the keys, each with a short
// note over the picture; and the sound's level, mute and speed, which reach both elements.
import { useCallback, useEffect, useRef, useState, type Dispatch, type MutableRefObject, type RefObject } from "react";
import { backend, windowOp } from "../backend/backend";
import { chooseFile } from "../lib/choosers";
import { runCommand } from "../lib/errors";
import { currentLocale, t } from "../lib/i18n";
import { setUiPrefs } from "../lib/settings";
import type { Playback, PlaybackAction } from "./playback";
import type { PlayStatus, Track } from "./records";
import { describeTrack, normalizeLanguage } from "./tracks";
import { clampSeek } from "./view";

const NOTE_MS = 1500;

export interface PlayerActionArgs {
  id: number;
  video: RefObject<HTMLVideoElement>;
  audio: RefObject<HTMLAudioElement>;
  playback: Playback;
  currentAudio: Track | null;
  volume: number;
  status: MutableRefObject<PlayStatus | null>;
  loaded: MutableRefObject<boolean>;
  startAt: MutableRefObject<number>;
  /** The subtitle the probe chose on its own. */
  autoSubtitle: MutableRefObject<Track | null>;
  /** The remembered place's notice goes once the user picks a place or a track. */
  dismissResume: () => void;
  dispatch: Dispatch<PlaybackAction>;
}

export function usePlayerActions({
  id,
  video,
  audio,
  playback,
  currentAudio,
  volume,
  status,
  loaded,
  startAt,
  autoSubtitle,
  dismissResume,
  dispatch,
}: PlayerActionArgs) {
  const [note, setNote] = useState<string | null>(null);
  const [muted, setMuted] = useState(false);
  const [speed, setSpeed] = useState(1);
  const [keepOnTop, setKeepOnTop] = useState(false);
  const noteTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const lastSubtitle = useRef<Track | null>(null);
  const { probe, subtitle, phase } = playback;
  const mode = playback.info?.mode;

  // Volume, mute and speed reach both elements; the picture of separate tracks stays muted.
  useEffect(() => {
    for (const el of [video.current, audio.current]) {
      if (!el) continue;
      el.volume = Math.max(0, Math.min(1, volume));
      el.defaultPlaybackRate = speed;
      el.playbackRate = speed;
    }
    if (video.current) video.current.muted = mode === "tracks" ? true : muted;
    if (audio.current) audio.current.muted = muted;
  }, [video, audio, volume, muted, speed, mode, playback.loaded]);
  useEffect(
    () => () => {
      if (noteTimer.current) clearTimeout(noteTimer.current);
    },
    [],
  );

  const showNote = useCallback((text: string) => {
    setNote(text);
    if (noteTimer.current) clearTimeout(noteTimer.current);
    noteTimer.current = setTimeout(() => setNote(null), NOTE_MS);
  }, []);

  const togglePlay = useCallback(() => {
    const v = video.current;
    if (!v) return;
    if (v.paused) void v.play().catch(() => undefined);
    else v.pause();
  }, [video]);

  const seekTo = useCallback(
    (at: number) => {
      const v = video.current;
      if (!v || !Number.isFinite(v.duration)) return;
      v.currentTime = clampSeek(at, v.duration, status.current);
      dismissResume();
    },
    [video, status, dismissResume],
  );

  const skip = useCallback(
    (seconds: number) => {
      const v = video.current;
      if (!v) return;
      seekTo(v.currentTime + seconds);
      showNote(seconds > 0 ? `+${seconds} s` : `\u2212${-seconds} s`);
    },
    [video, seekTo, showNote],
  );

  const changeVolume = useCallback(
    (next: number) => {
      const value = Math.round(Math.max(0, Math.min(1, next)) * 100) / 100;
      setMuted(false);
      setUiPrefs({ playerVolume: value });
      showNote(t("Volume {n}%", { n: Math.round(value * 100) }));
    },
    [showNote],
  );

  const toggleMute = useCallback(() => {
    setMuted((m) => {
      showNote(m ? t("Unmute") : t("Mute"));
      return !m;
    });
  }, [showNote]);

  const applySpeed = useCallback(
    (next: number) => {
      setSpeed(next);
      showNote(`${t("Speed")} ${next}×`);
    },
    [showNote],
  );

  // A track that rewraps the file goes on from where the picture is.
  const keepPlace = useCallback(() => {
    const v = video.current;
    if (v && loaded.current) startAt.current = v.currentTime;
  }, [video, loaded, startAt]);

  const chooseAudio = useCallback(
    (track: Track) => {
      keepPlace();
      dismissResume();
      dispatch({ type: "audio", track });
      setUiPrefs({ playerAudioLanguage: normalizeLanguage(track.language) });
      const name = describeTrack(track, currentLocale()).name;
      showNote(`${t("Audio")}: ${name ?? track.codec.toUpperCase()}`);
    },
    [keepPlace, dismissResume, dispatch, showNote],
  );

  const chooseSubtitle = useCallback(
    (track: Track | null) => {
      if (track && phase !== "remuxing") keepPlace();
      if (track) lastSubtitle.current = track;
      dispatch({ type: "subtitle", track });
      const named = track ? describeTrack(track, currentLocale()) : null;
      setUiPrefs({ playerSubtitle: { language: named?.language ?? null, sdh: named?.sdh ?? false } });
      showNote(`${t("Subtitles")}: ${track ? (named?.name ?? t("On")) : t("Off")}`);
    },
    [phase, keepPlace, dispatch, showNote],
  );

  /** Subtitles off, or back on with the last one shown (else the one chosen on its own, else the first). */
  const cycleSubtitles = useCallback(() => {
    const list = (probe?.subtitles ?? []).filter((s) => s.text);
    if (!list.length) return;
    if (subtitle) chooseSubtitle(null);
    else chooseSubtitle(lastSubtitle.current ?? autoSubtitle.current ?? list[0]!);
  }, [probe, subtitle, autoSubtitle, chooseSubtitle]);

  const cycleAudio = useCallback(() => {
    const list = probe?.audio ?? [];
    if (list.length < 2) return;
    const at = list.findIndex((a) => a.index === currentAudio?.index);
    chooseAudio(list[(at + 1) % list.length]!);
  }, [probe, currentAudio, chooseAudio]);

  const playWith = useCallback(
    async (path: string) => {
      video.current?.pause();
      audio.current?.pause();
      await runCommand(backend.playWith(id, path), "Could not play the file");
    },
    [id, video, audio],
  );

  const choosePlayer = useCallback(async () => {
    const path = await chooseFile({
      title: t("Choose a player…"),
      filters: [{ name: t("Programs"), extensions: ["exe"] }],
    });
    if (path) await playWith(path);
  }, [playWith]);

  const setOnTop = useCallback((on: boolean) => {
    setKeepOnTop(on);
    void windowOp("setAlwaysOnTop", { alwaysOnTop: on }).catch(() => undefined);
  }, []);

  return {
    note,
    muted,
    speed,
    keepOnTop,
    togglePlay,
    seekTo,
    skip,
    changeVolume,
    toggleMute,
    applySpeed,
    chooseAudio,
    chooseSubtitle,
    cycleSubtitles,
    cycleAudio,
    playWith,
    choosePlayer,
    setOnTop,
  };
}

export type PlayerActions = ReturnType<typeof usePlayerActions>;

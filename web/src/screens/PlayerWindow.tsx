// The built-in player: plays a download while it downloads. It asks the core what to play, tries
// the addresses in order, falls back to a remux run when the web view cannot take the file, and
// offers the tracks, the speed and the outside players.
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent, type PointerEvent as ReactPointerEvent } from "react";
import { backend, inShell, onEvent, windowOp } from "../backend/backend";
import type { ScreenProps } from "../frame/screenProps";
import { chooseFile } from "../lib/choosers";
import { errorText, runCommand } from "../lib/errors";
import { fileKind } from "../lib/files";
import { formatSpeed } from "../lib/format";
import { currentLanguage, currentLocale, t } from "../lib/i18n";
import { loadSettingsOnce, setUiPrefs, uiPref, useUiPref } from "../lib/settings";
import { closeCurrentWindow, setWindowTitle } from "../lib/window";
import { MorePanel } from "../player/MorePanel";
import { escalate, mediaSourceTypeTest, needsRemux, remuxPlan } from "../player/plan";
import type { MediaPlayer, MediaProbe, PlayInfo, PlayStatus, SubtitleCue, Track } from "../player/records";
import { RemuxPlayer } from "../player/RemuxPlayer";
import { loadPosition, savePosition } from "../player/resume";
import { bytesAt, freshStallWatch, watchStall } from "../player/stall";
import { titleAndTag } from "../player/title";
import { TrackPanel, type SubtitleSize } from "../player/TrackPanel";
import { autoSubtitle, channelLabel, defaultAudio, describeTrack, normalizeLanguage, preferredAudio, resolutionLabel, type SubtitlePreference } from "../player/tracks";
import { clampSeek, clock, freshCues, statusLine, stepSpeed, windowSizeFor } from "../player/view";
import "../player/player.css";

type Hls = import("hls.js").default;

const IDLE_MS = 2800;
const PATIENCE_MS = 20_000;
const PATIENCE_BYTES = 32 * 1024 * 1024;
const SAVE_EVERY_MS = 10_000;
const NOTE_MS = 1500;
const RESUME_NOTICE_MS = 9000;

/** A probe not asked or not answered yet, one that failed (direct playback only), or its answer. */
type ProbeState = { state: "waiting" } | { state: "failed" } | { state: "done"; probe: MediaProbe };

type Panel = "tracks" | "more" | null;

const HLS_RETRY = (count: number, from: number, to: number) => ({ maxNumRetry: count, retryDelayMs: from, maxRetryDelayMs: to });
const HLS_POLICY = {
  default: { maxTimeToFirstByteMs: 600_000, maxLoadTimeMs: 600_000, timeoutRetry: HLS_RETRY(50, 500, 5000), errorRetry: HLS_RETRY(50, 500, 5000) },
};
const HLS_MASTER_POLICY = {
  default: { maxTimeToFirstByteMs: 600_000, maxLoadTimeMs: 600_000, timeoutRetry: HLS_RETRY(50, 500, 5000), errorRetry: HLS_RETRY(3, 300, 1000) },
};

function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export default function PlayerWindow({ id = 0 }: ScreenProps) {
  const videoRef = useRef<HTMLVideoElement>(null);
  const audioRef = useRef<HTMLAudioElement>(null);
  const stageRef = useRef<HTMLDivElement>(null);

  const [info, setInfo] = useState<PlayInfo | null>(null);
  const [status, setStatus] = useState<PlayStatus | null>(null);
  const [probe, setProbe] = useState<ProbeState>({ state: "waiting" });
  const [players, setPlayers] = useState<MediaPlayer[]>([]);
  const [sourceIndex, setSourceIndex] = useState(0);
  const [rewrap, setRewrap] = useState(false);
  const [unplayable, setUnplayable] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const [encodeLevel, setEncodeLevel] = useState(0);
  const [restarts, setRestarts] = useState(0);
  const [reloads, setReloads] = useState(0);
  const [audioTrack, setAudioTrack] = useState<Track | null>(null);
  const [subtitle, setSubtitle] = useState<Track | null>(null);
  const [run, setRun] = useState<number | null>(null);
  const [cues, setCues] = useState<Map<number, SubtitleCue[]>>(new Map());

  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(NaN);
  const [paused, setPaused] = useState(true);
  const [waiting, setWaiting] = useState(false);
  const [muted, setMuted] = useState(false);
  const [speed, setSpeed] = useState(1);
  const [fullscreen, setFullscreen] = useState(false);
  const [keepOnTop, setKeepOnTop] = useState(false);
  const [panel, setPanel] = useState<Panel>(null);
  const [note, setNote] = useState<string | null>(null);
  const [resumeAt, setResumeAt] = useState<number | null>(null);
  const [moving, setMoving] = useState(true);
  const [overControls, setOverControls] = useState(false);
  const [dragAt, setDragAt] = useState<number | null>(null);
  const [hoverAt, setHoverAt] = useState<{ x: number; t: number } | null>(null);
  const [picture, setPicture] = useState<{ width: number; height: number } | null>(null);

  const volume = useUiPref<number>("playerVolume", 1);
  const remaining = useUiPref<boolean>("playerRemaining", false);
  const subtitleSize = useUiPref<SubtitleSize>("playerSubtitleSize", "m");

  // Mutable facts the media events and timers read without re-rendering.
  const startAt = useRef(0);
  const startOverride = useRef<number | null>(null);
  const proof = useRef({ from: 0, proven: false });
  const playOnMetadata = useRef(false);
  const remux = useRef<RemuxPlayer | null>(null);
  const lastSubtitle = useRef<Track | null>(null);
  const autoChosen = useRef<Track | null>(null);
  const deadline = useRef<number | null>(null);
  const resumeLooked = useRef(false);
  const resumeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const sized = useRef(false);
  const seenCues = useRef(new Map<number, Set<string>>());
  const noteTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const stall = useRef(freshStallWatch());
  const lastTime = useRef(NaN);
  const loadedRef = useLatest(loaded);
  const infoRef = useLatest(info);
  const statusRef = useLatest(status);
  const probeRef = useLatest(probe);

  const locale = currentLocale();
  const probed = probe.state === "done" ? probe.probe : null;
  const typeTest = useMemo(() => mediaSourceTypeTest(), []);
  const currentAudio = audioTrack ?? (probed ? defaultAudio(probed.audio) : null);
  const useRemux =
    info?.mode === "file" && probed !== null && (rewrap || needsRemux(info.name, probed, currentAudio, typeTest));
  const preparing = !info || info.mode === "preparing" || (info.mode === "file" && probe.state === "waiting");
  const stopped = status?.status === "stopped" || status?.status === "failed";

  const showNote = useCallback((text: string) => {
    setNote(text);
    if (noteTimer.current) clearTimeout(noteTimer.current);
    noteTimer.current = setTimeout(() => setNote(null), NOTE_MS);
  }, []);

  // The media whose clock is the page's: the picture, or the separate sound beside it.
  const media = () => videoRef.current;

  const savePlace = useCallback(() => {
    const v = videoRef.current;
    const store = storage();
    const name = infoRef.current?.name;
    if (!v || !store || !name || !loadedRef.current || !Number.isFinite(v.duration)) return;
    savePosition(store, name, v.currentTime, v.duration);
  }, [infoRef, loadedRef]);

  const closeWindow = useCallback(() => {
    savePlace();
    void closeCurrentWindow();
  }, [savePlace]);

  // What to play: asked until the answer is one that plays (or says why it cannot yet).
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const ask = () => {
      backend.playInfo(id).then(
        (answer) => {
          if (!live) return;
          setInfo(answer);
          setWindowTitle(answer.name);
          if (answer.mode === "preparing") timer = setTimeout(ask, 400);
          else if (answer.mode === "unavailable") timer = setTimeout(ask, 1500);
        },
        () => {
          if (live) timer = setTimeout(ask, 400);
        },
      );
    };
    ask();
    void backend.mediaPlayers().then(
      (list) => live && setPlayers(list),
      () => undefined,
    );
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [id]);

  // The download's progress: every second while the controls show, else every five.
  const idle = !(moving || overControls || paused || preparing || waiting || unplayable || info?.mode === "unavailable" || panel !== null || dragAt !== null);
  useEffect(() => {
    let live = true;
    const ask = () => {
      if (document.visibilityState === "hidden") return;
      backend.playStatus(id).then(
        (s) => live && setStatus(s),
        () => undefined,
      );
    };
    ask();
    const timer = setInterval(ask, idle ? 5000 : 1000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [id, idle]);

  // A file is probed once: its tracks, and whether the web view can take them.
  const mode = info?.mode;
  useEffect(() => {
    if (mode !== "file") return;
    let live = true;
    // The remembered track preferences come with the settings; a failure to load them leaves none.
    void loadSettingsOnce()
      .then(() => {
        const probing = backend.playProbe(id);
        // The web view's first type test loads its media registry, which takes a good part of a
        // second: done while the probe runs, it is out of the way of the first frame. It waits
        // for the next task, as the probe's message only leaves once the current one has ended.
        setTimeout(() => typeTest('video/mp4; codecs="avc1.42E01E"'), 0);
        return probing;
      })
      .then(
      (answer) => {
        if (!live) return;
        const preferred = preferredAudio(answer.audio, uiPref<string | null>("playerAudioLanguage", null));
        const fallback = defaultAudio(answer.audio);
        let wrap = false;
        if (preferred && preferred !== fallback) {
          setAudioTrack(preferred);
          wrap = true;
        }
        const language = normalizeLanguage((preferred ?? fallback)?.language);
        const sub = autoSubtitle(answer.subtitles, language, uiPref<SubtitlePreference | null>("playerSubtitle", null));
        autoChosen.current = sub;
        if (sub) {
          setSubtitle(sub);
          wrap = true;
        }
        if (wrap) setRewrap(true);
        setProbe({ state: "done", probe: answer });
      },
      (error: unknown) => {
        if (!live) return;
        console.warn("player: probe", error);
        setProbe({ state: "failed" });
      },
    );
    return () => {
      live = false;
    };
  }, [id, mode, typeTest]);

  // The place the file was left at, looked up once per window.
  useEffect(() => {
    if (!info || info.mode === "preparing" || info.mode === "unavailable" || resumeLooked.current) return;
    resumeLooked.current = true;
    const store = storage();
    const at = store ? loadPosition(store, info.name) : 0;
    if (at > 0) {
      startAt.current = at;
      setResumeAt(at);
      resumeTimer.current = setTimeout(() => setResumeAt(null), RESUME_NOTICE_MS);
    }
  }, [info]);
  useEffect(() => () => {
    if (resumeTimer.current) clearTimeout(resumeTimer.current);
  }, []);

  // Every direct address failed: a probed file goes to the remux, anything else cannot play.
  const nextSource = useCallback(() => {
    setLoaded(false);
    setSourceIndex((i) => {
      const next = i + 1;
      const count = infoRef.current?.video.length ?? 0;
      if (next >= count) {
        if (infoRef.current?.mode === "file" && probeRef.current.state === "done") setRewrap(true);
        else setUnplayable(true);
      }
      return next;
    });
  }, [infoRef, probeRef]);

  // The source: one effect per choice of address or remux; leaving it always clears the element.
  const videoUrl = info?.video[sourceIndex] ?? null;
  const audioUrl = info?.mode === "tracks" ? info.audio[sourceIndex] ?? null : null;
  const directAllowed =
    !!info && !useRemux && !unplayable && (info.mode === "stream" || info.mode === "tracks" || (info.mode === "file" && probe.state !== "waiting"));
  useEffect(() => {
    const v = videoRef.current;
    const a = audioRef.current;
    if (!v || !directAllowed || !videoUrl) return;
    let hls: Hls | null = null;
    let live = true;
    setLoaded(false);
    if (info?.mode === "stream") {
      void import("hls.js").then(({ default: HlsClass }) => {
        if (!live) return;
        if (!HlsClass.isSupported()) {
          v.src = videoUrl;
          void v.play().catch(() => undefined);
          return;
        }
        hls = new HlsClass({
          enableWorker: false,
          startPosition: 0,
          maxBufferLength: 60,
          maxMaxBufferLength: 60,
          fragLoadPolicy: HLS_POLICY,
          playlistLoadPolicy: HLS_POLICY,
          manifestLoadPolicy: HLS_MASTER_POLICY,
        });
        const instance = hls;
        instance.on(HlsClass.Events.ERROR, (_event, data) => {
          console.warn("player: stream", data.type, data.details);
          if (!data.fatal) return;
          if (!loadedRef.current) {
            instance.destroy();
            hls = null;
            if (live) nextSource();
          } else if (data.type === HlsClass.ErrorTypes.MEDIA_ERROR) {
            instance.recoverMediaError();
          } else {
            instance.startLoad();
          }
        });
        instance.loadSource(videoUrl);
        instance.attachMedia(v);
        void v.play().catch(() => undefined);
      });
    } else {
      // Played once the metadata is in: asking to play earlier makes the web view keep its own
      // copy of the download on disk, whose buffering can stall until the download completes.
      playOnMetadata.current = true;
      v.src = videoUrl;
      if (a && audioUrl) a.src = audioUrl;
    }
    return () => {
      live = false;
      playOnMetadata.current = false;
      hls?.destroy();
      // The HLS library takes its media source away itself; the element is reset once more below.
      for (const el of [v, a]) {
        if (!el) continue;
        el.pause();
        el.removeAttribute("src");
        el.load();
      }
    };
    // `reloads` loads the same source again, at the place the stall watch kept in `startAt`.
  }, [directAllowed, videoUrl, audioUrl, info?.mode, nextSource, loadedRef, reloads]);

  // The stall watch of a file played directly: see player/stall.ts.
  const watchedFile = info?.mode === "file" && directAllowed && loaded;
  useEffect(() => {
    stall.current = freshStallWatch();
    if (!watchedFile) return;
    const timer = setInterval(() => {
      const v = videoRef.current;
      if (!v) return;
      const [next, action] = watchStall(stall.current, {
        now: Date.now(),
        wanted: !v.paused,
        time: v.currentTime,
        haveBytes: bytesAt(statusRef.current, v.currentTime, v.duration),
      });
      stall.current = next;
      if (action === "nudge") {
        console.warn("player: stalled with its bytes there; played again at", v.currentTime);
        v.pause();
        void v.play().catch(() => undefined);
      } else if (action === "reload") {
        console.warn("player: still stalled; the source is loaded again at", v.currentTime);
        startAt.current = v.currentTime;
        setReloads((n) => n + 1);
      }
    }, 500);
    return () => clearInterval(timer);
  }, [watchedFile, statusRef]);

  // The remux: a new feeder whenever what it plays changes; tearing one down keeps the place.
  const plan = useMemo(
    () => (useRemux && probed ? remuxPlan(probed, currentAudio, encodeLevel, typeTest) : null),
    [useRemux, probed, currentAudio, encodeLevel, typeTest],
  );
  useEffect(() => {
    const v = videoRef.current;
    if (!v || !useRemux || unplayable) return;
    if (!plan) {
      setUnplayable(true);
      return;
    }
    setLoaded(false);
    proof.current = { from: startAt.current, proven: false };
    let player: RemuxPlayer;
    try {
      player = new RemuxPlayer({
        media: v,
        plan,
        start: startAt.current,
        startRun: (request) => backend.playRemux(id, request),
        onFail: (text) => {
          console.warn("player: rewrap", text);
          setUnplayable(true);
        },
        onRun: (n) => setRun(n),
      });
    } catch (error) {
      console.warn("player: rewrap", errorText(error));
      setUnplayable(true);
      return;
    }
    remux.current = player;
    void v.play().catch(() => undefined);
    return () => {
      startAt.current = startOverride.current ?? v.currentTime;
      startOverride.current = null;
      player.destroy();
      remux.current = null;
      v.pause();
      v.removeAttribute("src");
      v.load();
    };
    // `restarts` starts a new run at the place the escalation chose.
  }, [useRemux, plan, unplayable, id, restarts]);

  // File-mode patience: an address that loads nothing for 20 s of a large enough download is skipped.
  useEffect(() => {
    if (info?.mode !== "file" || useRemux || probe.state === "waiting" || loaded || !status || unplayable) {
      deadline.current = null;
      return;
    }
    const now = Date.now();
    if (deadline.current === null) {
      deadline.current = now + PATIENCE_MS;
      return;
    }
    if (now >= deadline.current && (status.downloaded >= PATIENCE_BYTES || status.status === "completed")) {
      deadline.current = null;
      nextSource();
    }
  }, [info, status, probe, loaded, useRemux, unplayable, nextSource]);

  // Separate sound follows the picture: paused with it, nudged in rate, jumped when far off.
  useEffect(() => {
    if (info?.mode !== "tracks") return;
    const timer = setInterval(() => {
      const v = videoRef.current;
      const a = audioRef.current;
      if (!v || !a || !a.src) return;
      if (v.paused || v.seeking || v.readyState < 3) {
        a.pause();
        return;
      }
      void a.play().catch(() => undefined);
      const d = a.currentTime - v.currentTime;
      if (Math.abs(d) > 0.3) {
        a.currentTime = v.currentTime;
        a.playbackRate = v.playbackRate;
      } else {
        a.playbackRate = v.playbackRate * (d > 0.04 ? 0.97 : d < -0.04 ? 1.03 : 1);
      }
    }, 200);
    return () => clearInterval(timer);
  }, [info?.mode]);

  // Volume, mute and speed reach both elements.
  useEffect(() => {
    for (const el of [videoRef.current, audioRef.current]) {
      if (!el) continue;
      el.volume = Math.max(0, Math.min(1, volume));
      el.defaultPlaybackRate = speed;
      el.playbackRate = speed;
    }
    const v = videoRef.current;
    if (v) v.muted = info?.mode === "tracks" ? true : muted;
    if (audioRef.current) audioRef.current.muted = muted;
  }, [volume, muted, speed, info?.mode, loaded]);

  // Subtitle cues of the chosen stream, polled from the current run while the page is visible.
  const subtitleIndex = subtitle?.index ?? null;
  useEffect(() => {
    if (subtitleIndex === null || run === null) return;
    let live = true;
    let from = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const poll = async () => {
      if (document.visibilityState !== "hidden") {
        try {
          const answer = await backend.playSubtitles(id, run, subtitleIndex, from);
          if (!live) return;
          from = answer.next;
          const seen = seenCues.current.get(subtitleIndex) ?? new Set<string>();
          seenCues.current.set(subtitleIndex, seen);
          const fresh = freshCues(seen, answer.cues);
          if (fresh.length) setCues((old) => new Map(old).set(subtitleIndex, [...(old.get(subtitleIndex) ?? []), ...fresh]));
        } catch {
          // No answer this time; ask again.
        }
      }
      if (live) timer = setTimeout(() => void poll(), 1000);
    };
    void poll();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [id, run, subtitleIndex]);

  // The place is saved every 10 s while playing, and when the core is about to close the window.
  useEffect(() => {
    if (paused) return;
    const timer = setInterval(savePlace, SAVE_EVERY_MS);
    return () => clearInterval(timer);
  }, [paused, savePlace]);
  useEffect(() => {
    let off: (() => void) | null = null;
    let live = true;
    void onEvent("zorv-player-closing", () => {
      savePlace();
      videoRef.current?.pause();
      audioRef.current?.pause();
    }).then((f) => {
      if (live) off = f;
      else f();
    });
    return () => {
      live = false;
      off?.();
    };
  }, [savePlace]);

  // Full screen: the window's own state in the program, the page's full-screen mode in a browser.
  const toggleFullscreen = useCallback(() => {
    if (inShell()) {
      const next = !fullscreen;
      setFullscreen(next);
      void windowOp("setFullscreen", { fullscreen: next }).catch(() => setFullscreen(!next));
    } else if (document.fullscreenElement) {
      void document.exitFullscreen().catch(() => undefined);
    } else {
      void stageRef.current?.requestFullscreen?.().catch(() => undefined);
    }
  }, [fullscreen]);
  useEffect(() => {
    const follow = () => {
      if (inShell()) void windowOp("isFullscreen").then((f) => setFullscreen(f === true), () => undefined);
      else setFullscreen(document.fullscreenElement !== null);
    };
    window.addEventListener("resize", follow);
    document.addEventListener("fullscreenchange", follow);
    return () => {
      window.removeEventListener("resize", follow);
      document.removeEventListener("fullscreenchange", follow);
    };
  }, []);

  // The window takes the picture's shape once, unless it is full screen or maximised.
  useEffect(() => {
    if (!picture || sized.current || !inShell()) return;
    sized.current = true;
    void (async () => {
      const state = (await windowOp("windowState").catch(() => null)) as { maximized?: boolean; fullscreen?: boolean } | null;
      if (!state || state.maximized || state.fullscreen) return;
      const size = windowSizeFor(picture, { width: window.screen.availWidth, height: window.screen.availHeight });
      await windowOp("setSize", size).catch(() => undefined);
      await windowOp("center").catch(() => undefined);
    })();
  }, [picture]);

  // Controls hide after 2.8 s without the pointer moving.
  const moveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pointerMoved = useCallback(() => {
    setMoving(true);
    if (moveTimer.current) clearTimeout(moveTimer.current);
    moveTimer.current = setTimeout(() => setMoving(false), IDLE_MS);
  }, []);
  useEffect(() => {
    pointerMoved();
    return () => {
      if (moveTimer.current) clearTimeout(moveTimer.current);
    };
  }, [pointerMoved]);

  // --- Actions ---------------------------------------------------------------------------------

  const togglePlay = useCallback(() => {
    const v = media();
    if (!v) return;
    if (v.paused) void v.play().catch(() => undefined);
    else v.pause();
  }, []);

  const seekTo = useCallback(
    (t: number) => {
      const v = media();
      if (!v || !Number.isFinite(v.duration)) return;
      v.currentTime = clampSeek(t, v.duration, statusRef.current);
      setResumeAt(null);
    },
    [statusRef],
  );

  const skip = useCallback(
    (seconds: number) => {
      const v = media();
      if (!v) return;
      seekTo(v.currentTime + seconds);
      showNote(seconds > 0 ? `+${seconds} s` : `\u2212${-seconds} s`);
    },
    [seekTo, showNote],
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

  const chooseAudio = useCallback(
    (track: Track) => {
      const v = media();
      if (v && loadedRef.current) startAt.current = v.currentTime;
      setResumeAt(null);
      setRewrap(true);
      setAudioTrack(track);
      setUiPrefs({ playerAudioLanguage: normalizeLanguage(track.language) });
      const name = describeTrack(track, currentLocale()).name;
      showNote(`${t("Audio")}: ${name ?? track.codec.toUpperCase()}`);
    },
    [loadedRef, showNote],
  );

  const chooseSubtitle = useCallback(
    (track: Track | null) => {
      if (track && !useRemux) {
        const v = media();
        if (v && loadedRef.current) startAt.current = v.currentTime;
        setRewrap(true);
      }
      if (track) lastSubtitle.current = track;
      setSubtitle(track);
      const named = track ? describeTrack(track, currentLocale()) : null;
      setUiPrefs({ playerSubtitle: { language: named?.language ?? null, sdh: named?.sdh ?? false } });
      showNote(`${t("Subtitles")}: ${track ? named?.name ?? t("On") : t("Off")}`);
    },
    [useRemux, loadedRef, showNote],
  );

  const cycleSubtitles = useCallback(() => {
    const list = (probed?.subtitles ?? []).filter((s) => s.text);
    if (!list.length) return;
    if (subtitle) chooseSubtitle(null);
    else chooseSubtitle(lastSubtitle.current ?? autoChosen.current ?? list[0]!);
  }, [probed, subtitle, chooseSubtitle]);

  const cycleAudio = useCallback(() => {
    const list = probed?.audio ?? [];
    if (list.length < 2) return;
    const at = list.findIndex((a) => a.index === currentAudio?.index);
    chooseAudio(list[(at + 1) % list.length]!);
  }, [probed, currentAudio, chooseAudio]);

  const playWith = useCallback(
    async (path: string) => {
      videoRef.current?.pause();
      audioRef.current?.pause();
      await runCommand(backend.playWith(id, path), "Could not play the file");
    },
    [id],
  );

  const choosePlayer = useCallback(async () => {
    const path = await chooseFile({ title: t("Choose a player…"), filters: [{ name: t("Programs"), extensions: ["exe"] }] });
    if (path) await playWith(path);
  }, [playWith]);

  const setOnTop = useCallback((on: boolean) => {
    setKeepOnTop(on);
    void windowOp("setAlwaysOnTop", { alwaysOnTop: on }).catch(() => undefined);
  }, []);

  // --- Keys ------------------------------------------------------------------------------------

  const keyState = useLatest({ panel, togglePlay, skip, seekTo, changeVolume, volume, toggleMute, toggleFullscreen, cycleSubtitles, cycleAudio, speed, applySpeed, fullscreen, closeWindow });
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const k = keyState.current;
      const target = e.target as HTMLElement | null;
      if (e.defaultPrevented || e.isComposing) return;
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "w") {
        e.preventDefault();
        k.closeWindow();
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        if (k.panel) setPanel(null);
        else if (k.fullscreen) k.toggleFullscreen();
        else k.closeWindow();
        return;
      }
      if (target?.closest(".pl-panel") || e.ctrlKey || e.metaKey || e.altKey) return;
      if ((e.key === " " || e.key === "Enter") && target?.closest("button, input")) return;
      const v = media();
      const length = v && Number.isFinite(v.duration) ? v.duration : 0;
      const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
      let handled = true;
      if (/^[0-9]$/.test(key)) k.seekTo((Number(key) / 10) * length);
      else if (key === " " || key === "k") k.togglePlay();
      else if (key === "ArrowLeft") k.skip(e.shiftKey ? -30 : -5);
      else if (key === "ArrowRight") k.skip(e.shiftKey ? 30 : 5);
      else if (key === "j") k.skip(-10);
      else if (key === "l") k.skip(10);
      else if (key === "Home") k.seekTo(0);
      else if (key === "ArrowUp") k.changeVolume(k.volume + 0.05);
      else if (key === "ArrowDown") k.changeVolume(k.volume - 0.05);
      else if (key === "m") k.toggleMute();
      else if (key === "f") k.toggleFullscreen();
      else if (key === "c") k.cycleSubtitles();
      else if (key === "a") k.cycleAudio();
      else if (key === "[") k.applySpeed(stepSpeed(k.speed, -1));
      else if (key === "]") k.applySpeed(stepSpeed(k.speed, 1));
      else if ((key === "," || key === ".") && v?.paused) v.currentTime = Math.max(0, v.currentTime + (key === "," ? -1 : 1) / 24);
      else handled = false;
      if (handled) e.preventDefault();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [keyState]);

  // A press outside an open panel and its toggle closes it, and toggles nothing else.
  useEffect(() => {
    if (!panel) return;
    const onDown = (e: PointerEvent) => {
      const target = e.target as HTMLElement | null;
      if (target?.closest(".pl-panel, .pl-panel-toggle")) return;
      e.stopPropagation();
      e.preventDefault();
      setPanel(null);
      // The click that follows this press on the picture must not toggle playback.
      swallowClick.current = !!target?.closest(".pl-stage");
    };
    document.addEventListener("pointerdown", onDown, true);
    return () => document.removeEventListener("pointerdown", onDown, true);
  }, [panel]);
  const swallowClick = useRef(false);

  // --- Mouse on the picture ----------------------------------------------------------------------

  const clickTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const lastToggle = useRef(0);
  const press = useRef<{ x: number; y: number; dragging: boolean } | null>(null);
  // Buttons on the cards over the picture are not the picture.
  const onCard = (e: ReactMouseEvent | ReactPointerEvent) => (e.target as HTMLElement).closest("button, .pl-card") !== null;
  const onPictureClick = (e: ReactMouseEvent) => {
    if (onCard(e)) return;
    if (swallowClick.current) {
      swallowClick.current = false;
      return;
    }
    if (clickTimer.current) clearTimeout(clickTimer.current);
    clickTimer.current = setTimeout(() => {
      clickTimer.current = null;
      togglePlay();
      lastToggle.current = Date.now();
    }, 200);
  };
  const onPictureDoubleClick = (e: ReactMouseEvent) => {
    if (onCard(e)) return;
    if (clickTimer.current) {
      clearTimeout(clickTimer.current);
      clickTimer.current = null;
    }
    if (Date.now() - lastToggle.current < 600) togglePlay();
    toggleFullscreen();
  };
  const onPicturePointerDown = (e: ReactPointerEvent) => {
    if (e.button === 0 && !onCard(e)) press.current = { x: e.clientX, y: e.clientY, dragging: false };
  };
  const onPicturePointerMove = (e: ReactPointerEvent) => {
    pointerMoved();
    const p = press.current;
    if (!p || p.dragging || fullscreen || (e.buttons & 1) === 0) return;
    if (Math.hypot(e.clientX - p.x, e.clientY - p.y) > 5) {
      p.dragging = true;
      press.current = null;
      swallowClick.current = true;
      void windowOp("startDragging").catch(() => undefined);
    }
  };
  const onWheel = (e: React.WheelEvent) => {
    if ((e.target as HTMLElement).closest(".pl-panel")) return;
    changeVolume(volume - e.deltaY * 0.0015);
  };

  // --- Media events ------------------------------------------------------------------------------

  const onLoadedMetadata = () => {
    const v = videoRef.current;
    if (!v) return;
    if (playOnMetadata.current) {
      playOnMetadata.current = false;
      void v.play().catch(() => undefined);
    }
    setLoaded(true);
    setDuration(v.duration);
    v.defaultPlaybackRate = speed;
    v.playbackRate = speed;
    const completed = statusRef.current?.status === "completed";
    if (startAt.current > 0 && (info?.mode !== "tracks" || completed)) {
      v.currentTime = Math.min(startAt.current, Number.isFinite(v.duration) ? Math.max(0, v.duration - 0.2) : startAt.current);
    }
    if (!useRemux) startAt.current = 0;
    if (v.videoWidth && v.videoHeight) setPicture({ width: v.videoWidth, height: v.videoHeight });
  };
  const onMediaError = () => {
    const v = videoRef.current;
    if (!v || !v.getAttribute("src")) return;
    if (useRemux) {
      console.warn("player: rewrapped stream", v.error?.message ?? "");
      const next = escalate(
        { encodeLevel, restarts, position: v.currentTime, proven: proof.current.proven },
        probed?.canEncodeVideo ?? false,
      );
      if (next.unplayable) setUnplayable(true);
      else {
        startOverride.current = next.startAt ?? v.currentTime;
        setEncodeLevel(next.encodeLevel);
        setRestarts(next.restarts);
      }
      return;
    }
    if (info?.mode === "stream" || loadedRef.current) return;
    nextSource();
  };
  const onTimeUpdate = () => {
    const v = videoRef.current;
    if (!v) return;
    setPosition(v.currentTime);
    // Time that moves while playing is no wait, whatever the element said before.
    const moved = v.currentTime !== lastTime.current;
    lastTime.current = v.currentTime;
    if (!v.seeking && !v.paused && (moved || v.readyState >= 3)) setWaiting(false);
    if (useRemux && !proof.current.proven && v.currentTime > proof.current.from + 1) proof.current.proven = true;
  };

  // --- View --------------------------------------------------------------------------------------

  const shownPosition = dragAt ?? position;
  const { title, tag } = titleAndTag(info?.name ?? "");
  const line = statusLine(status);
  const statusText = line
    ? [t(line.text, line.vars).trim(), status && status.speed > 0 && status.status !== "completed" ? formatSpeed(status.speed) : ""].filter(Boolean).join(" · ")
    : "";
  const percent = status?.status === "completed" ? 1 : status?.size ? Math.min(1, status.downloaded / status.size) : 0;
  const cueList = subtitleIndex === null ? [] : cues.get(subtitleIndex) ?? [];
  const cue = cueList.find((c) => c.start <= position && position < c.end);
  const controlsShown = !idle;
  const hasTracks = (probed?.audio.length ?? 0) + (probed?.subtitles.length ?? 0) > 0;
  const resolution = resolutionLabel(picture?.width, picture?.height);
  const channels = channelLabel(currentAudio?.channels, "", "");
  const hdr = probed?.video?.hdr ?? null;

  const seekFromPointer = (e: ReactMouseEvent<HTMLDivElement> | ReactPointerEvent<HTMLDivElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    const fraction = Math.max(0, Math.min(1, (e.clientX - box.left) / Math.max(1, box.width)));
    return fraction * (Number.isFinite(duration) ? duration : 0);
  };

  const card = (() => {
    if (info?.mode === "unavailable") return <div className="pl-card">{t("This video can be played when the download has finished.")}</div>;
    if (unplayable)
      return (
        <div className="pl-card">
          <div>{t("Zorv's player can't play this format.")}</div>
          <button type="button" onClick={() => setPanel("more")}>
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
    if (preparing)
      return (
        <div className="pl-card pl-wait">
          <span className="spinner" style={{ width: 28, height: 28 }} />
          {t("Preparing…")}
        </div>
      );
    if (waiting)
      return (
        <div className="pl-card pl-wait">
          <span className="spinner" style={{ width: 28, height: 28 }} />
          {t("Buffering…")}
        </div>
      );
    return null;
  })();

  return (
    <div
      className={`player-window${controlsShown ? " pl-active" : " pl-idle"}${fullscreen ? " pl-full" : ""}`}
      ref={stageRef}
      onPointerMove={pointerMoved}
      onWheel={onWheel}
      lang={currentLanguage()}
    >
      <div
        className="pl-stage"
        onClick={onPictureClick}
        onDoubleClick={onPictureDoubleClick}
        onPointerDown={onPicturePointerDown}
        onPointerMove={onPicturePointerMove}
        onPointerUp={() => (press.current = null)}
      >
        <video
          ref={videoRef}
          className={info?.audioOnly ? "pl-hidden" : ""}
          playsInline
          preload="metadata"
          onLoadedMetadata={onLoadedMetadata}
          onDurationChange={() => setDuration(videoRef.current?.duration ?? NaN)}
          onTimeUpdate={onTimeUpdate}
          onPlay={() => setPaused(false)}
          onPause={() => {
            setPaused(true);
            // A paused element waits for nothing, unless a seek still looks for its place.
            if (!videoRef.current?.seeking) setWaiting(false);
            savePlace();
          }}
          onEnded={savePlace}
          onEmptied={() => setPaused(videoRef.current?.paused ?? true)}
          onWaiting={() => setWaiting(true)}
          onSeeking={() => {
            setWaiting(true);
            remux.current?.seek(videoRef.current?.currentTime ?? 0);
          }}
          onPlaying={() => setWaiting(false)}
          onSeeked={() => setWaiting(false)}
          onCanPlay={() => setWaiting(false)}
          onError={onMediaError}
          onResize={() => {
            const v = videoRef.current;
            if (v?.videoWidth && v.videoHeight) setPicture({ width: v.videoWidth, height: v.videoHeight });
          }}
        />
        <audio ref={audioRef} preload="metadata" />
        {info?.audioOnly && (
          <div className="pl-cover">
            <span className={`kind-icon big kind-${fileKind(info.name)}`} aria-hidden />
            <div className="pl-cover-title">{title}</div>
          </div>
        )}
        {cue && (
          <div className={`pl-cue pl-cue-${subtitleSize}`}>
            {cue.text.split("\n").map((text, i) => (
              <div key={i} dir="auto">
                {text}
              </div>
            ))}
          </div>
        )}
        {card}
        {note && <div className="pl-note">{note}</div>}
      </div>

      <div className="pl-top">
        <span className="pl-title">{title}</span>
        {tag && <span className="pl-tag">{tag}</span>}
        {resolution && <span className="pl-badge">{resolution}</span>}
        {hdr && <span className="pl-badge pl-hdr">{hdr}</span>}
        {channels && <span className="pl-badge">{channels}</span>}
      </div>

      {resumeAt !== null && (
        <div className="pl-resume">
          {t("Continuing from {time}", { time: clock(resumeAt) })}
          <button type="button" onClick={() => seekTo(0)}>
            {t("Start over")}
          </button>
        </div>
      )}

      {panel === "tracks" && probed && (
        <TrackPanel
          audio={probed.audio}
          subtitles={probed.subtitles}
          audioIndex={currentAudio?.index ?? null}
          subtitleIndex={subtitleIndex}
          locale={locale}
          preferred={[uiPref<SubtitlePreference | null>("playerSubtitle", null)?.language ?? null, currentLanguage().split("-")[0] ?? null, normalizeLanguage(currentAudio?.language)]}
          size={subtitleSize}
          onAudio={chooseAudio}
          onSubtitle={chooseSubtitle}
          onSize={(size) => setUiPrefs({ playerSubtitleSize: size })}
          onClose={() => setPanel(null)}
        />
      )}
      {panel === "more" && (
        <MorePanel
          speed={speed}
          keepOnTop={keepOnTop}
          players={players}
          playersDisabled={preparing || info?.mode === "unavailable"}
          onSpeed={(s) => applySpeed(s)}
          onKeepOnTop={setOnTop}
          onPlayer={(path) => void playWith(path)}
          onChoosePlayer={() => void choosePlayer()}
          onClose={() => setPanel(null)}
        />
      )}

      <div className="pl-controls" onPointerEnter={() => setOverControls(true)} onPointerLeave={() => setOverControls(false)}>
        <div className="pl-seekline">
          <span className="pl-clock">{clock(shownPosition)}</span>
          <div
            className="pl-seek"
            role="slider"
            aria-label={t("Position")}
            aria-valuemin={0}
            aria-valuemax={Number.isFinite(duration) ? Math.floor(duration) : 0}
            aria-valuenow={Math.floor(shownPosition)}
            onPointerDown={(e) => {
              e.currentTarget.setPointerCapture?.(e.pointerId);
              setDragAt(seekFromPointer(e));
            }}
            onPointerMove={(e) => {
              const at = seekFromPointer(e);
              setHoverAt({ x: e.clientX - e.currentTarget.getBoundingClientRect().left, t: at });
              if (dragAt !== null) setDragAt(at);
            }}
            onPointerLeave={() => setHoverAt(null)}
            onPointerUp={(e) => {
              if (dragAt === null) return;
              seekTo(seekFromPointer(e));
              setDragAt(null);
            }}
          >
            {(status?.ranges ?? []).map(([from, to], i) =>
              from === null || to === null ? null : <span key={i} className="pl-range" style={{ left: `${from * 100}%`, width: `${Math.max(0, to - from) * 100}%` }} />,
            )}
            <span className="pl-played" style={{ width: `${Number.isFinite(duration) && duration > 0 ? (shownPosition / duration) * 100 : 0}%` }} />
            <span className="pl-knob" style={{ left: `${Number.isFinite(duration) && duration > 0 ? (shownPosition / duration) * 100 : 0}%` }} />
            {hoverAt && <span className="pl-tip" style={{ left: hoverAt.x }}>{clock(hoverAt.t)}</span>}
          </div>
          <button
            type="button"
            className="pl-clock pl-length"
            title={remaining ? t("Show the length") : t("Show the time left")}
            onClick={() => setUiPrefs({ playerRemaining: !remaining })}
          >
            {remaining ? `\u2212${clock(Math.max(0, duration - shownPosition))}` : clock(duration)}
          </button>
        </div>
        <div className="pl-buttons">
          {/* The tip is drawn by the page: the web view keeps a native tooltip's text while the mouse stays, so it would
              still say "Play" after the click that started playback. */}
          <button type="button" className="pl-btn pl-tipped" data-tip={`${paused ? t("Play") : t("Pause")} (Space)`} aria-label={paused ? t("Play") : t("Pause")} onClick={togglePlay}>
            <span className={paused ? "pl-icon-play" : "pl-icon-pause"} aria-hidden />
          </button>
          <button type="button" className="pl-btn" title={`${t("Back 10 seconds")} (J)`} aria-label={t("Back 10 seconds")} onClick={() => skip(-10)}>
            −10
          </button>
          <button type="button" className="pl-btn" title={`${t("Forward 10 seconds")} (L)`} aria-label={t("Forward 10 seconds")} onClick={() => skip(10)}>
            +10
          </button>
          <button type="button" className="pl-btn" title={`${muted ? t("Unmute") : t("Mute")} (M)`} aria-label={muted ? t("Unmute") : t("Mute")} onClick={toggleMute}>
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
            onChange={(e) => changeVolume(Number(e.target.value))}
          />
          <span className="pl-status">
            <span
              className={`pl-ring${status?.status === "completed" ? " done" : ""}`}
              style={{ background: `conic-gradient(var(--pl-ring) ${percent * 360}deg, transparent 0)` }}
              aria-hidden
            />
            <span className="pl-status-text">{statusText}</span>
          </span>
          <span className="pl-spacer" />
          {hasTracks && (
            <button
              type="button"
              className="pl-btn pl-panel-toggle"
              title={`${t("Audio & subtitles")} (C)`}
              aria-label={t("Audio & subtitles")}
              aria-expanded={panel === "tracks"}
              onClick={() => setPanel((p) => (p === "tracks" ? null : "tracks"))}
            >
              <span className="pl-icon-cc" aria-hidden>CC</span>
            </button>
          )}
          <button
            type="button"
            className="pl-btn pl-panel-toggle"
            title={t("Playback options")}
            aria-label={t("Playback options")}
            aria-expanded={panel === "more"}
            onClick={() => setPanel((p) => (p === "more" ? null : "more"))}
          >
            <span className="pl-icon-more" aria-hidden>⋯</span>
          </button>
          <button
            type="button"
            className="pl-btn"
            title={`${fullscreen ? t("Exit full screen") : t("Full screen")} (F)`}
            aria-label={fullscreen ? t("Exit full screen") : t("Full screen")}
            onClick={toggleFullscreen}
          >
            <span className={fullscreen ? "pl-icon-shrink" : "pl-icon-expand"} aria-hidden />
          </button>
        </div>
      </div>
    </div>
  );
}


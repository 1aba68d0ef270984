// The built-in player: plays a download while it downloads. It asks the core what to play, tries
// the addresses in order, falls back to a remux run when the web view cannot take the file, and
// offers the tracks, the speed and the outside players.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import type { ScreenProps } from "../frame/screenProps";
import { useLatest } from "../lib/hooks";
import { currentLanguage, currentLocale } from "../lib/i18n";
import { setUiPrefs, uiPref, useUiPref } from "../lib/settings";
import { closeCurrentWindow } from "../lib/window";
import { Controls } from "../player/Controls";
import { takeEarlyVideo } from "../player/earlyAsk";
import { MorePanel } from "../player/MorePanel";
import { Card, Cover, Cue, ResumeNotice, TopBar } from "../player/Overlays";
import { directSource, playback, preparing as isPreparing, startPlayback } from "../player/playback";
import { mediaSourceTypeTest, remuxPlan } from "../player/plan";
import type { PlayStatus } from "../player/records";
import { titleAndTag } from "../player/title";
import { TrackPanel, type SubtitleSize } from "../player/TrackPanel";
import {
  channelLabel,
  defaultAudio,
  normalizeLanguage,
  resolutionLabel,
  type SubtitlePreference,
} from "../player/tracks";
import { useMediaPlayers, usePlayInfo, usePlayStatus, useProbe } from "../player/useAsk";
import { useHlsSource } from "../player/useHlsSource";
import { useMediaEvents } from "../player/useMediaEvents";
import { usePlayerActions } from "../player/usePlayerActions";
import { usePlayerInput, type Panel } from "../player/usePlayerInput";
import { useRemux } from "../player/useRemux";
import { useResumePlace, useSaveWhilePlaying } from "../player/useResumePlace";
import { usePatience, useSeparateSound, useStallWatch } from "../player/useWatches";
import { useFitToPicture, useFullscreen, usePointerMoving, useSubtitleCues } from "../player/useWindowing";
import "../player/player.css";

/** The picture's element: the one the page's start made for this download, else a new one. */
function pictureElement(id: number): HTMLVideoElement {
  const early = takeEarlyVideo(id);
  if (early) return early;
  const video = document.createElement("video");
  video.playsInline = true;
  video.preload = "metadata";
  return video;
}

export default function PlayerWindow({ id = 0 }: ScreenProps) {
  const [video] = useState(() => pictureElement(id));
  const videoRef = useRef(video);
  const placeVideo = useCallback((slot: HTMLDivElement | null) => void slot?.appendChild(video), [video]);
  const audioRef = useRef<HTMLAudioElement>(null);
  const stageRef = useRef<HTMLDivElement>(null);
  // The place the next source starts at: the remembered one, or where a reload or rewrap left off.
  const startAt = useRef(0);

  const [state, dispatch] = useReducer(playback, startPlayback);
  const [panel, setPanel] = useState<Panel>(null);
  const [overControls, setOverControls] = useState(false);
  const [dragAt, setDragAt] = useState<number | null>(null);
  const volume = useUiPref<number>("playerVolume", 1);
  const remaining = useUiPref<boolean>("playerRemaining", false);
  const subtitleSize = useUiPref<SubtitleSize>("playerSubtitleSize", "m");

  const { info, probe, phase } = state;
  const mode = info?.mode;
  const typeTest = useMemo(() => mediaSourceTypeTest(), []);
  const currentAudio = state.audio ?? (probe ? defaultAudio(probe.audio) : null);
  const preparing = isPreparing(state);
  const unplayable = phase === "failed";
  const loaded = useLatest(state.loaded);

  usePlayInfo(id, dispatch);
  const players = useMediaPlayers();
  // A file that plays before its probe answers goes on from where it is when the answer rewraps it.
  const keepPlace = useCallback(() => {
    const v = videoRef.current;
    if (v && loaded.current) startAt.current = v.currentTime;
  }, [loaded]);
  const autoSubtitle = useProbe(id, mode, info?.name ?? "", typeTest, keepPlace, dispatch);
  const resume = useResumePlace({ info, video: videoRef, audio: audioRef, loaded, startAt });
  const [moving, pointerMoved] = usePointerMoving();
  const [fullscreen, toggleFullscreen] = useFullscreen(stageRef);
  const statusRef = useRef<PlayStatus | null>(null);
  const actions = usePlayerActions({
    id,
    video: videoRef,
    audio: audioRef,
    playback: state,
    currentAudio,
    volume,
    status: statusRef,
    loaded,
    startAt,
    autoSubtitle,
    dismissResume: resume.dismiss,
    dispatch,
  });

  const remuxing = phase === "remuxing";
  const plan = useMemo(
    () => (remuxing && probe ? remuxPlan(probe, currentAudio, state.encodeLevel, typeTest) : null),
    [remuxing, probe, currentAudio, state.encodeLevel, typeTest],
  );
  const remux = useRemux({
    id,
    video: videoRef,
    active: remuxing,
    plan,
    encodeLevel: state.encodeLevel,
    restarts: state.restarts,
    canEncodeVideo: probe?.canEncodeVideo ?? false,
    startAt,
    dispatch,
  });
  const source = directSource(state);
  const playOnMetadata = useHlsSource({
    video: videoRef,
    audio: audioRef,
    source,
    stream: mode === "stream",
    reloads: state.reloads,
    loaded,
    dispatch,
  });
  const media = useMediaEvents({
    video: videoRef,
    mode,
    remuxing,
    remux,
    speed: actions.speed,
    status: statusRef,
    loaded,
    playOnMetadata,
    startAt,
    savePlace: resume.save,
    dispatch,
  });
  useSaveWhilePlaying(media.paused, resume.save);

  // The download's progress is asked more often while the controls show.
  const idle = !(
    moving ||
    overControls ||
    media.paused ||
    preparing ||
    media.waiting ||
    unplayable ||
    mode === "unavailable" ||
    panel !== null ||
    dragAt !== null
  );
  const status = usePlayStatus(id, idle);
  statusRef.current = status;
  useStallWatch(videoRef, mode === "file" && phase === "playing" && state.loaded, statusRef, startAt, dispatch);
  usePatience(mode === "file" && phase === "playing" && !state.loaded, status, dispatch);
  useSeparateSound(videoRef, audioRef, mode === "tracks");
  const cues = useSubtitleCues(id, remux.run, state.subtitle?.index ?? null);
  useFitToPicture(media.picture, media.duration);

  const closeWindow = useCallback(() => {
    resume.save();
    void closeCurrentWindow();
  }, [resume]);
  const { stage } = usePlayerInput({
    video: videoRef,
    actions,
    volume,
    panel,
    setPanel,
    fullscreen,
    toggleFullscreen,
    closeWindow,
    pointerMoved,
  });

  const audioOnly = info?.audioOnly === true;
  useEffect(() => void video.classList.toggle("pl-hidden", audioOnly), [video, audioOnly]);

  const { title, tag } = titleAndTag(info?.name ?? "");
  const badges = {
    tag,
    resolution: resolutionLabel(media.picture?.width, media.picture?.height),
    hdr: probe?.video?.hdr ?? null,
    channels: channelLabel(currentAudio?.channels, "", ""),
  };
  const hasTracks = (probe?.audio.length ?? 0) + (probe?.subtitles.length ?? 0) > 0;

  return (
    <div
      className={`player-window${idle ? " pl-idle" : " pl-active"}${fullscreen ? " pl-full" : ""}`}
      ref={stageRef}
      onPointerMove={pointerMoved}
      onWheel={(e) => {
        if (!(e.target as HTMLElement).closest(".pl-panel")) actions.changeVolume(volume - e.deltaY * 0.0015);
      }}
      lang={currentLanguage()}
    >
      <div className="pl-stage" {...stage}>
        <div className="pl-video" ref={placeVideo} />
        <audio ref={audioRef} preload="metadata" />
        {info?.audioOnly && <Cover name={info.name} title={title} />}
        <Cue cues={cues} position={media.position} size={subtitleSize} />
        <Card
          id={id}
          unavailable={mode === "unavailable"}
          unplayable={unplayable}
          preparing={preparing}
          waiting={media.waiting}
          loaded={state.loaded}
          status={status}
          onOtherPlayer={() => setPanel("more")}
        />
        {actions.note && <div className="pl-note">{actions.note}</div>}
      </div>

      <TopBar title={title} badges={badges} />
      {resume.resumeAt !== null && <ResumeNotice at={resume.resumeAt} onStartOver={() => actions.seekTo(0)} />}

      {panel === "tracks" && probe && (
        <TrackPanel
          audio={probe.audio}
          subtitles={probe.subtitles}
          audioIndex={currentAudio?.index ?? null}
          subtitleIndex={state.subtitle?.index ?? null}
          locale={currentLocale()}
          preferred={[
            uiPref<SubtitlePreference | null>("playerSubtitle", null)?.language ?? null,
            currentLanguage().split("-")[0] ?? null,
            normalizeLanguage(currentAudio?.language),
          ]}
          size={subtitleSize}
          onAudio={actions.chooseAudio}
          onSubtitle={actions.chooseSubtitle}
          onSize={(size) => setUiPrefs({ playerSubtitleSize: size })}
          onClose={() => setPanel(null)}
        />
      )}
      {panel === "more" && (
        <MorePanel
          speed={actions.speed}
          keepOnTop={actions.keepOnTop}
          players={players}
          playersDisabled={preparing || mode === "unavailable"}
          onSpeed={actions.applySpeed}
          onKeepOnTop={actions.setOnTop}
          onPlayer={(path) => void actions.playWith(path)}
          onChoosePlayer={() => void actions.choosePlayer()}
          onClose={() => setPanel(null)}
        />
      )}

      <Controls
        position={media.position}
        duration={media.duration}
        paused={media.paused}
        volume={volume}
        status={status}
        remaining={remaining}
        fullscreen={fullscreen}
        panel={panel}
        hasTracks={hasTracks}
        actions={actions}
        dragAt={dragAt}
        onDrag={setDragAt}
        onOver={setOverControls}
        onPanel={setPanel}
        onFullscreen={toggleFullscreen}
      />
    </div>
  );
}

// The keys of the player, the press that closes an open panel, and the mouse on the picture: a
// click plays or pauses, a double click goes full screen, a drag moves the window.
import {
  useEffect,
  useRef,
  type MouseEvent as ReactMouseEvent,
  type PointerEvent as ReactPointerEvent,
  type RefObject,
} from "react";
import { windowOp } from "../backend/backend";
import { useLatest } from "../lib/hooks";
import type { PlayerActions } from "./usePlayerActions";
import { stepSpeed } from "./view";

export type Panel = "tracks" | "more" | null;

export interface PlayerInputArgs {
  video: RefObject<HTMLVideoElement>;
  actions: PlayerActions;
  volume: number;
  panel: Panel;
  setPanel: (panel: Panel) => void;
  fullscreen: boolean;
  toggleFullscreen: () => void;
  closeWindow: () => void;
  pointerMoved: () => void;
}

export function usePlayerInput(args: PlayerInputArgs) {
  const { actions, panel, setPanel, fullscreen, toggleFullscreen, pointerMoved } = args;
  const latest = useLatest(args);
  const swallowClick = useRef(false);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const { actions: k, panel, fullscreen, volume } = latest.current;
      const target = e.target as HTMLElement | null;
      if (e.defaultPrevented || e.isComposing) return;
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "w") {
        e.preventDefault();
        latest.current.closeWindow();
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        if (panel) latest.current.setPanel(null);
        else if (fullscreen) latest.current.toggleFullscreen();
        else latest.current.closeWindow();
        return;
      }
      if (target?.closest(".pl-panel") || e.ctrlKey || e.metaKey || e.altKey) return;
      if ((e.key === " " || e.key === "Enter") && target?.closest("button, input")) return;
      const v = latest.current.video.current;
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
      else if (key === "ArrowUp") k.changeVolume(volume + 0.05);
      else if (key === "ArrowDown") k.changeVolume(volume - 0.05);
      else if (key === "m") k.toggleMute();
      else if (key === "f") latest.current.toggleFullscreen();
      else if (key === "c") k.cycleSubtitles();
      else if (key === "a") k.cycleAudio();
      else if (key === "[") k.applySpeed(stepSpeed(k.speed, -1));
      else if (key === "]") k.applySpeed(stepSpeed(k.speed, 1));
      else if ((key === "," || key === ".") && v?.paused)
        v.currentTime = Math.max(0, v.currentTime + (key === "," ? -1 : 1) / 24);
      else handled = false;
      if (handled) e.preventDefault();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [latest]);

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
  }, [panel, setPanel]);

  const clickTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const lastToggle = useRef(0);
  const press = useRef<{ x: number; y: number; dragging: boolean } | null>(null);
  // Buttons on the cards over the picture are not the picture.
  const onCard = (e: ReactMouseEvent | ReactPointerEvent) =>
    (e.target as HTMLElement).closest("button, .pl-card") !== null;
  const stage = {
    onClick: (e: ReactMouseEvent) => {
      if (onCard(e)) return;
      if (swallowClick.current) {
        swallowClick.current = false;
        return;
      }
      if (clickTimer.current) clearTimeout(clickTimer.current);
      clickTimer.current = setTimeout(() => {
        clickTimer.current = null;
        actions.togglePlay();
        lastToggle.current = Date.now();
      }, 200);
    },
    onDoubleClick: (e: ReactMouseEvent) => {
      if (onCard(e)) return;
      if (clickTimer.current) {
        clearTimeout(clickTimer.current);
        clickTimer.current = null;
      }
      // The first click of the two already played or paused: that is taken back.
      if (Date.now() - lastToggle.current < 600) actions.togglePlay();
      toggleFullscreen();
    },
    onPointerDown: (e: ReactPointerEvent) => {
      if (e.button === 0 && !onCard(e)) press.current = { x: e.clientX, y: e.clientY, dragging: false };
    },
    onPointerMove: (e: ReactPointerEvent) => {
      pointerMoved();
      const p = press.current;
      if (!p || p.dragging || fullscreen || (e.buttons & 1) === 0) return;
      if (Math.hypot(e.clientX - p.x, e.clientY - p.y) > 5) {
        p.dragging = true;
        press.current = null;
        swallowClick.current = true;
        void windowOp("startDragging").catch(() => undefined);
      }
    },
    onPointerUp: () => {
      press.current = null;
    },
  };
  return { stage };
}

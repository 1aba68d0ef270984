import { useEffect, useState } from "react";
import { backend } from "../backend/backend";
import type { ScreenProps } from "../frame/screenProps";
import { isCountdown, noticeText, runCommand, toastLevel } from "../lib/errors";
import { useBackendEvent } from "../lib/hooks";
import { setUiPrefs, useUiPref } from "../lib/settings";
import { getState, store } from "../store";
import { actions, runMenuAction } from "./actions";
import { DialogStack } from "./dialogs";
import { DownloadList } from "./DownloadList";
import { handleDrop } from "./drop";
import { SidePanel } from "./SidePanel";
import { StatsCard } from "./StatsCard";
import { useFeedbackOffer } from "./FeedbackPrompt";
import { useExtensionOffer } from "./ExtensionPrompt";
import { StatusBar } from "./StatusBar";
import { TitleBar } from "./TitleBar";
import { Toolbar } from "./Toolbar";

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const resized = () => setWidth(window.innerWidth);
    window.addEventListener("resize", resized);
    return () => window.removeEventListener("resize", resized);
  }, []);
  return width;
}

function isTyping(el: Element | null): boolean {
  return !!el?.closest("input, textarea, select, [contenteditable='true']");
}

export default function MainWindow(_props: ScreenProps) {
  const showToolbar = useUiPref("showToolbar", true);
  const showSidebar = useUiPref("showSidebar", true);
  const sidebarWidth = useUiPref("sidebarWidth", 236);
  // A narrow window keeps most of its width for the list: the panel gives way to a quarter of it.
  const windowWidth = useWindowWidth();
  const panelWidth = Math.min(sidebarWidth, Math.max(140, Math.round(windowWidth * 0.24)));

  useFeedbackOffer();
  useExtensionOffer();
  useBackendEvent("downloads-changed", (p) => store.applyChanges(p));
  useBackendEvent("queues-changed", (q) => store.setQueues(q));
  useBackendEvent("menu-action", runMenuAction);
  useBackendEvent("toast", (p) => store.toast(noticeText(p), toastLevel(p.level)));
  useBackendEvent("when-done-countdown", (p) => store.setCountdown(p && isCountdown(p) ? p : null));
  useBackendEvent("update-available", (info) => store.openModal({ kind: "update", info }));
  useBackendEvent("release-request", () => {
    const s = getState();
    if (s.modals.length === 0 && !s.countdown) void backend.releaseMainWindow().catch(() => undefined);
  });

  useEffect(() => {
    document.title = "Zorv";
    void runCommand(backend.listDownloads(), "Could not load downloads").then(
      (rows) => rows && store.setDownloads(rows),
    );
    void runCommand(backend.listQueues()).then((q) => q && store.setQueues(q));
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (getState().modals.length > 0) return;
      const ctrl = e.ctrlKey || e.metaKey;
      const key = e.key.toLowerCase();
      if (ctrl && key === "f") return void (e.preventDefault(), actions.find());
      if (ctrl && key === "n") return void (e.preventDefault(), actions.addUrl());
      if (ctrl && key === ",") return void (e.preventDefault(), actions.options());
      if (isTyping(document.activeElement)) return;
      if (ctrl && key === "a") return void (e.preventDefault(), actions.selectAll());
      if (e.key === "Delete" || (e.key === "Backspace" && e.metaKey)) {
        e.preventDefault();
        return void actions.delete(undefined, e.shiftKey);
      }
      if (e.key === "Enter") {
        const first = getState().selected[0];
        if (first !== undefined) {
          e.preventDefault();
          actions.activate(first);
        }
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const startSplit = (e: React.MouseEvent) => {
    e.preventDefault();
    const x = e.clientX;
    const move = (ev: MouseEvent) =>
      setUiPrefs({ sidebarWidth: Math.min(420, Math.max(140, panelWidth + ev.clientX - x)) });
    const up = () => {
      document.removeEventListener("mousemove", move);
      document.removeEventListener("mouseup", up);
    };
    document.addEventListener("mousemove", move);
    document.addEventListener("mouseup", up);
  };

  return (
    <div
      className="mainwindow"
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => {
        e.preventDefault();
        void handleDrop(e.dataTransfer);
      }}
    >
      <TitleBar />
      {showToolbar && <Toolbar />}
      <div className="split">
        {showSidebar && (
          <>
            <SidePanel width={panelWidth} />
            <div className="splitter" onMouseDown={startSplit} />
          </>
        )}
        <DownloadList />
      </div>
      <StatusBar />
      <StatsCard />
      <DialogStack />
    </div>
  );
}

import { ChevronDown, ChevronRight } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { backend, invoke } from "../backend/backend";
import { ProgressBar } from "../controls/ProgressBar";
import type { ScreenProps } from "../frame/screenProps";
import { errorText, runCommand } from "../lib/errors";
import { canPlay, fileKind } from "../lib/files";
import {
  errorLine,
  formatDuration,
  formatNumber,
  formatSize,
  formatSpeed,
  isActive,
  retryText,
  stageText,
} from "../lib/format";
import { useBackendEvent, useEscapeKey, useFitWindowHeight, useNow } from "../lib/hooks";
import { t, tn } from "../lib/i18n";
import { closeCurrentWindow, setWindowTitle } from "../lib/window";
import type { DownloadDetail } from "../types";
import { anyWaiting } from "./connectionState";
import { ProgressDetails } from "./ProgressDetails";

export function detailPercent(d: Pick<DownloadDetail, "size" | "downloaded">): number | null {
  if (typeof d.size !== "number" || !(d.size > 0)) return null;
  return Math.min(100, ((d.downloaded ?? 0) / d.size) * 100);
}

function statusLine(d: DownloadDetail, now: number): string {
  switch (d.status) {
    case "downloading":
      return t("Receiving data…");
    case "connecting":
      return retryText(d, now) ?? t("Connecting…");
    case "processing":
      return stageText(d.stage);
    case "queued":
      return t("Waiting in the queue");
    case "stopped":
      return t("Stopped");
    case "failed":
      return t("Error: {message}", { message: errorLine(d) ?? t("unknown") });
    case "completed":
      return t("Complete");
  }
}

function host(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

// The dot and the bar take the colour the list's row has: amber while the run waits to try again.
const stateClass = (d: DownloadDetail) =>
  d.status === "failed"
    ? "failed"
    : d.status === "completed"
      ? "done"
      : d.status === "connecting" && retryText(d, 0) !== null
        ? "waiting"
        : isActive(d) || d.status === "queued"
          ? "active"
          : "paused";

export default function ProgressWindow({ id = 0 }: ScreenProps) {
  const [detail, setDetail] = useState<DownloadDetail | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [expanded, setExpanded] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  useFitWindowHeight(rootRef);
  const [limit, setLimit] = useState({ on: false, value: 256 });
  const wasComplete = useRef<boolean | null>(null);
  // Answers may come back out of order: only the latest question's answer is shown.
  const asked = useRef(0);
  // A change that came while the window was hidden is fetched when it shows again.
  const stale = useRef(false);

  const refresh = useCallback(async () => {
    const turn = ++asked.current;
    try {
      const d = await invoke("get_download", { id });
      if (turn !== asked.current) return;
      if (wasComplete.current === null) {
        wasComplete.current = d.status === "completed";
        setLimit({ on: d.speedLimit !== null && d.speedLimit !== undefined, value: d.speedLimit ?? 256 });
      }
      setDetail(d);
    } catch (error) {
      if (turn === asked.current) setFailure(errorText(error));
    }
  }, [id]);

  useEffect(() => {
    void refresh();
    const onVisibility = () => {
      if (document.visibilityState === "hidden" || !stale.current) return;
      stale.current = false;
      void refresh();
    };
    const onFocus = () => void refresh();
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("focus", onFocus);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("focus", onFocus);
    };
  }, [refresh]);

  // The core tells every window which downloads changed (a running one on every progress step);
  // this window asks for its own download's detail only when it is among them.
  useBackendEvent("downloads-changed", (p) => {
    if (!p.items.some((row) => row.id === id) && !p.removed.includes(id)) return;
    if (document.visibilityState === "hidden") stale.current = true;
    else void refresh();
  });

  // The countdowns to the next try (the headline's and the connections') move on between two
  // answers, from one clock, so both say the same figure.
  const counting =
    detail !== null &&
    ((detail.status === "connecting" && retryText(detail, 0) !== null) || (expanded && anyWaiting(detail.segments)));
  const now = useNow(counting ? 1000 : null);
  useEscapeKey(() => void closeCurrentWindow());

  const pct = detail ? detailPercent(detail) : null;
  useEffect(() => {
    if (!detail) return;
    setWindowTitle(
      pct !== null && detail.status !== "completed" ? `${Math.floor(pct)}% ${detail.fileName}` : detail.fileName,
    );
  }, [detail, pct]);

  useEffect(() => {
    if (detail?.status !== "completed" || wasComplete.current !== false) return;
    const timer = setTimeout(() => void closeCurrentWindow(), 900);
    return () => clearTimeout(timer);
  }, [detail?.status]);

  if (!detail) {
    return (
      <div className="progress-window" ref={rootRef}>
        <div className="pw-loading">{failure ?? t("Loading…")}</div>
      </div>
    );
  }

  const d = detail;
  const done = d.status === "completed";
  const running = isActive(d) || d.status === "queued";
  const received = formatSize(d.downloaded ?? 0);
  let figure: string;
  let under: string;
  if (done) {
    figure = "100%";
    under = formatSize(d.size ?? d.downloaded);
  } else if (d.status === "failed") {
    // The reason is on the status line below; the headline stays one short word.
    figure = t("Failed");
    under =
      pct === null
        ? d.downloaded > 0
          ? received
          : t("Size unknown")
        : t("{done} of {total}", { done: received, total: formatSize(d.size) });
  } else if (pct === null) {
    figure =
      d.downloaded > 0
        ? received
        : d.status === "connecting" && retryText(d, now) !== null
          ? t("Waiting to try again")
          : statusLine(d, now);
    under = d.downloaded > 0 || d.size === null ? t("Size unknown") : formatSize(d.size);
  } else {
    figure = formatNumber(pct, 1, true);
    under = t("{done} of {total}", { done: received, total: formatSize(d.size) });
  }
  // Only a download that is at work moves its bar; a failed or stopped one, or one that waits
  // for its next try, stands still.
  const indeterminate =
    !done &&
    isActive(d) &&
    !(d.status === "connecting" && retryText(d, 0) !== null) &&
    (!(typeof d.size === "number" && d.size > 0) ||
      d.status === "processing" ||
      (d.status === "connecting" && !d.downloaded));
  const facts = [
    d.maxConnections > 0 && (d.status === "downloading" || d.status === "connecting")
      ? tn(d.connections, { other: "{n} of {max} connections" }, { max: d.maxConnections })
      : null,
    d.resumable === true ? t("Resumable") : d.resumable === false ? t("Can't resume") : null,
  ].filter((x): x is string => x !== null);

  const pause = () => runCommand(backend.pauseDownloads({ ids: [id] }));
  return (
    <div className="progress-window" ref={rootRef}>
      <div className="pw-head">
        <span className={`kind-icon big kind-${fileKind(d.fileName)}`} aria-hidden />
        <div>
          <div className="pw-name selectable">{d.fileName}</div>
          <div className="dim">{host(d.url)}</div>
        </div>
      </div>
      <div className="pw-figures">
        <div>
          <div className={`pw-figure${pct === null && !done && !d.downloaded ? " dim" : ""}`}>{figure}</div>
          <div className="dim">{under}</div>
        </div>
        {d.status === "downloading" && (
          <div className="right">
            <div className="pw-figure">{formatSpeed(d.speed) || "—"}</div>
            {typeof d.size === "number" && (
              <div className="dim">
                {formatDuration(d.eta) ? t("{time} left", { time: formatDuration(d.eta) }) : t("Estimating…")}
              </div>
            )}
          </div>
        )}
      </div>
      <ProgressBar
        tall
        value={done ? 100 : indeterminate ? null : pct}
        state={
          stateClass(d) === "failed"
            ? "error"
            : stateClass(d) === "paused"
              ? "paused"
              : stateClass(d) === "waiting"
                ? "waiting"
                : "active"
        }
      />
      {/* A status element with its whole line as its name: screen readers and desktop tests find it
          by its role, and read what waits for a retry as plainly as what receives. */}
      <div className="pw-status" role="status" aria-label={[statusLine(d, now), ...facts].join(" · ")}>
        <span className={`state-dot ${stateClass(d)}`} aria-hidden />
        <span className="pw-status-text">{statusLine(d, now)}</span>
        {facts.length > 0 && <span className="dim"> · {facts.join(" · ")}</span>}
      </div>
      <div className="pw-buttons">
        <button className="btn" aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
          {expanded ? (
            <ChevronDown className="chevron" aria-hidden strokeWidth={2} />
          ) : (
            <ChevronRight className="chevron" aria-hidden strokeWidth={2} />
          )}
          {t("Details")}
        </button>
        {canPlay(d) && (
          <button
            className="btn"
            title={t("Play it while it downloads")}
            onClick={() => void runCommand(backend.playDownload(id))}
          >
            {t("Play")}
          </button>
        )}
        <span className="spacer" />
        {running ? (
          <button
            className="btn"
            title={t("Stop the download and close this window")}
            onClick={() => void pause().then(() => closeCurrentWindow())}
          >
            {t("Cancel")}
          </button>
        ) : (
          <button className="btn" title={t("Close this window")} onClick={() => void closeCurrentWindow()}>
            {t("Close")}
          </button>
        )}
        {done ? (
          <button className="btn primary" onClick={() => void runCommand(backend.openFile(id))}>
            {t("Open")}
          </button>
        ) : running ? (
          <button className="btn" onClick={() => void pause()}>
            {t("Pause")}
          </button>
        ) : (
          // A server that cannot resume gets the download again from its first byte: the button
          // says so, beside the status line's "Can't resume".
          <button
            className="btn primary"
            title={
              d.resumable === false
                ? t("The server cannot resume: the download starts again from the beginning")
                : undefined
            }
            onClick={() => void runCommand(backend.startDownloads({ ids: [id] })).then(() => refresh())}
          >
            {d.resumable === false ? t("Start again") : t("Resume")}
          </button>
        )}
      </div>
      {expanded && (
        <ProgressDetails
          detail={d}
          now={now}
          limitOn={limit.on}
          limit={limit.value}
          onLimit={(on, value) => setLimit({ on, value })}
        />
      )}
    </div>
  );
}

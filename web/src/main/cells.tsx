import { Check, ListOrdered, Pause, TriangleAlert } from "lucide-react";
import { memo } from "react";
import { ProgressBar } from "../controls/ProgressBar";
import { Spinner } from "../controls/Spinner";
import { fileKind } from "../lib/files";
import {
  formatDate,
  formatDuration,
  formatPercent,
  formatSize,
  formatSpeed,
  isActive,
  progressPercent,
  errorLine,
  errorReason,
  retryText,
  secondsUntil,
  stageText,
  translateKnownName,
} from "../lib/format";
import { useNow } from "../lib/hooks";
import { t } from "../lib/i18n";
import type { ColumnId, ColumnPref } from "../lib/view";
import type { DownloadInfo, Queue } from "../types";

export const QUEUE_COLOURS = ["#0a84ff", "#30d158", "#bf5af2", "#ff9f0a", "#40c8e0", "#ac8e68"];

export function queueColour(queues: readonly Queue[], id: string): string {
  const at = queues.findIndex((q) => q.id === id);
  return QUEUE_COLOURS[Math.max(0, at) % QUEUE_COLOURS.length]!;
}

// The state icons are the toolbar's stroke set, in the text's size and the state's colour.
const ICON = { "aria-hidden": true, strokeWidth: 2, className: "state-icon" } as const;

// A run that waits to try again says why and when, instead of looking as if it still connects:
// the reason in few words and the countdown, in the warning's colour, fit the column at its
// default width; the row's tooltip has the whole sentence.
function RetryLabel({ row }: { row: DownloadInfo }) {
  const now = useNow(1000);
  const seconds = typeof row.nextTryAt === "number" ? secondsUntil(row.nextTryAt, now) : 0;
  return (
    <span className="warn retry-label">
      <span className="retry-reason">{errorReason(row)}</span>
      <span className="retry-when"> · {seconds > 0 ? t("in {s} s", { s: seconds }) : t("trying again now")}</span>
    </span>
  );
}

function StatusCell({ row }: { row: DownloadInfo }) {
  const p = progressPercent(row);
  switch (row.status) {
    case "downloading":
      return <ProgressBar value={p} label={p === null ? formatSize(row.downloaded) : formatPercent(p)} />;
    case "connecting":
      if (retryText(row, 0) !== null) return <RetryLabel row={row} />;
      return (
        <ProgressBar
          slim
          value={p ?? 0}
          label={p === null ? t("Connecting…") : t("Connecting… {p}", { p: formatPercent(p) })}
        />
      );
    case "processing":
      return (
        <span data-tip={stageText(row.stage)}>
          <Spinner /> {stageText(row.stage)}
        </span>
      );
    case "stopped":
      return p ? (
        <ProgressBar slim state="paused" value={p} label={t("Stopped {p}", { p: formatPercent(p) })} />
      ) : (
        <span className="dim state-label">
          <Pause {...ICON} />
          {t("Stopped")}
        </span>
      );
    case "queued":
      return (
        <span className="state-label">
          <ListOrdered {...ICON} />
          {t("Queued")}
        </span>
      );
    case "failed":
      return (
        <span className="err state-label">
          <TriangleAlert {...ICON} />
          <span className="state-text">{errorLine(row) ?? t("Error")}</span>
        </span>
      );
    case "completed":
      return (
        <span className="ok state-label">
          <Check {...ICON} />
          {t("Complete")}
        </span>
      );
  }
}

// The whole sentence of what went wrong, for the row's tooltip (drawn by the list, toolTip.tsx, so
// that it goes when the row changes): the cell says it in few words.
function rowTitle(row: DownloadInfo): string | undefined {
  if (row.status === "failed" || (row.status === "connecting" && retryText(row, 0) !== null)) {
    return errorLine(row) ?? undefined;
  }
  return undefined;
}

function Cell({ col, row, queues }: { col: ColumnId; row: DownloadInfo; queues: readonly Queue[] }) {
  switch (col) {
    case "name":
      return (
        <>
          <span className={`kind-icon kind-${fileKind(row.fileName)}`} aria-hidden />
          <span className="name">{row.fileName}</span>
        </>
      );
    case "queue": {
      if (!row.queueId) return null;
      const q = queues.find((x) => x.id === row.queueId);
      return (
        <>
          <span className="dot" style={{ background: queueColour(queues, row.queueId) }} />
          <span className="name">{q ? translateKnownName(q.name) : row.queueId}</span>
        </>
      );
    }
    case "size":
      return typeof row.size === "number" ? (
        <>{formatSize(row.size)}</>
      ) : isActive(row) ? (
        <span className="dim">{t("Unknown")}</span>
      ) : null;
    case "status":
      return <StatusCell row={row} />;
    case "timeLeft":
      return row.status === "downloading" ? <>{formatDuration(row.eta)}</> : null;
    case "rate":
      return row.status === "downloading" ? <>{formatSpeed(row.speed)}</> : null;
    case "lastTry":
      return <>{formatDate(row.lastTryAt)}</>;
    case "description":
      return <>{row.description}</>;
    case "saveTo":
      return <>{row.savePath}</>;
  }
}

interface RowProps {
  row: DownloadInfo;
  columns: ColumnPref[];
  queues: readonly Queue[];
  selected: boolean;
  index: number;
  top: number;
  aligns: Record<string, string>;
}

export const Row = memo(function Row({ row, columns, queues, selected, index, top, aligns }: RowProps) {
  return (
    <div
      className={`row status-${row.status}${selected ? " selected" : ""}${index % 2 ? " odd" : ""}`}
      style={{ top }}
      data-id={row.id}
      role="row"
      aria-rowindex={index + 2}
      aria-selected={selected}
      data-tip={rowTitle(row)}
    >
      {columns.map((c) => (
        <div key={c.id} className={`cell col-${c.id} ${aligns[c.id] ?? ""}`} style={{ width: c.width }} role="gridcell">
          <Cell col={c.id} row={row} queues={queues} />
        </div>
      ))}
    </div>
  );
});

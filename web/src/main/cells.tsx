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
  retryText,
  retryWhen,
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

// A run that waits to try again says why and when, instead of looking as if it still connects.
// The reason gives way in a narrow column; the time of the next try stays readable.
function RetryLabel({ row }: { row: DownloadInfo }) {
  const now = useNow(1000);
  return (
    <span className="warn retry-label" title={retryText(row, now) ?? undefined}>
      <span className="retry-reason">↻ {errorLine(row)}</span>
      <span className="retry-when"> · {retryWhen(row, now)}</span>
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
        <span title={stageText(row.stage)}>
          <Spinner /> {stageText(row.stage)}
        </span>
      );
    case "stopped":
      return p ? (
        <ProgressBar slim state="paused" value={p} label={t("Stopped {p}", { p: formatPercent(p) })} />
      ) : (
        <span className="dim">‖ {t("Stopped")}</span>
      );
    case "queued":
      return <span>☰ {t("Queued")}</span>;
    case "failed":
      return (
        <span className="err" title={errorLine(row) ?? undefined}>
          ⚠ {errorLine(row) ?? t("Error")}
        </span>
      );
    case "completed":
      return <span className="ok">✓ {t("Complete")}</span>;
  }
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
      title={row.status === "failed" ? (errorLine(row) ?? undefined) : undefined}
    >
      {columns.map((c) => (
        <div key={c.id} className={`cell col-${c.id} ${aligns[c.id] ?? ""}`} style={{ width: c.width }} role="gridcell">
          <Cell col={c.id} row={row} queues={queues} />
        </div>
      ))}
    </div>
  );
});

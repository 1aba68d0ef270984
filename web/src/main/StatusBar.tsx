import { CirclePlay } from "lucide-react";
import { useMemo } from "react";
import { activeCount, listCounts, type Counts } from "../lib/counts";
import { formatSpeed, translateKnownName } from "../lib/format";
import { t, tn } from "../lib/i18n";
import { useStore } from "../store";
import { actions } from "./actions";

function activityText(counts: Counts): string {
  const active = activeCount(counts);
  const queued = counts["status:queued"] ?? 0;
  return active > 0 && queued > 0
    ? tn(active, { other: "{n} active, {q} queued" }, { q: queued })
    : active > 0
      ? tn(active, { other: "{n} active" })
      : t("No active downloads");
}

export function StatusBar() {
  const downloads = useStore((s) => s.downloads);
  const selected = useStore((s) => s.selected.length);
  const queues = useStore((s) => s.queues);
  const limiterOn = useStore((s) => s.settings?.speedLimitEnabled === true);
  const limit = useStore((s) => s.settings?.speedLimit ?? 0);
  const counts = useMemo(() => listCounts(downloads), [downloads]);
  const activity = activityText(counts);
  const total = counts.all ?? 0;
  const rate = counts.rate ?? 0;
  const running = queues.filter((q) => q.running).map((q) => translateKnownName(q.name));
  return (
    <div className="statusbar">
      <span className="activity">
        {activity}
        <span className="dim">
          {" · "}
          {t("{n} in list", { n: total })}
          {selected > 0 && (
            <>
              {" · "}
              {tn(selected, { other: "{n} selected" })}
            </>
          )}
        </span>
      </span>
      <span className="rate" title={t("Total transfer rate")}>
        {formatSpeed(rate) || t("{n} B/s", { n: 0 })}
      </span>
      <button
        className={`limiter${limiterOn ? " on" : ""}`}
        title={t("Click to turn the speed limiter on or off (right-click for settings)")}
        onClick={() => void actions.speedLimiterToggle()}
        onContextMenu={(e) => {
          e.preventDefault();
          actions.options("speed");
        }}
      >
        {limiterOn ? t("Limiter: {n} KB/s", { n: limit }) : t("Limiter: Off")}
      </button>
      <span className="queues" title={t("Running queues")}>
        {running.length ? (
          <>
            <CirclePlay className="running-icon" aria-hidden strokeWidth={2} /> {running.join(", ")}
          </>
        ) : (
          t("No queue running")
        )}
      </span>
    </div>
  );
}

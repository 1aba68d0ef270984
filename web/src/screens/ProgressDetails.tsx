import { useState } from "react";
import { invoke } from "../backend/backend";
import { NumberBox } from "../controls/NumberBox";
import { ProgressBar } from "../controls/ProgressBar";
import { errorText } from "../lib/errors";
import { formatNumber, formatSize, formatSpeed, isActive } from "../lib/format";
import { mark, t } from "../lib/i18n";
import { store } from "../store";
import type { Completion, DownloadDetail } from "../types";
import { connectionMark, connectionStateText, segmentPercent } from "./connectionState";

type Tab = "connections" | "limit" | "done";

interface Props {
  detail: DownloadDetail;
  /** Unix ms: the moment the waits in the table count down from, the same as the headline's. */
  now: number;
  limitOn: boolean;
  limit: number;
  onLimit: (on: boolean, value: number) => void;
}

async function patch(id: number, body: Record<string, unknown>, what: string): Promise<boolean> {
  try {
    await invoke("update_download", { id, patch: body });
    return true;
  } catch (error) {
    store.toast(t("{what}: {error}", { what: t(what), error: errorText(error) }), "error");
    return false;
  }
}

function Connections({ d, now }: { d: DownloadDetail; now: number }) {
  const size = typeof d.size === "number" ? d.size : 0;
  if (d.segments.length === 0) {
    return (
      <p className="dim">
        {isActive(d) || d.status === "queued" ? t("Waiting for the server…") : t("No connections yet.")}
      </p>
    );
  }
  return (
    <>
      {size > 0 && (
        <div className="strip" title={t("Start positions and progress by connection")}>
          {d.segments.map((s) => (
            <span
              key={s.index}
              style={{
                left: `${Math.min(1, s.start / size) * 100}%`,
                width: `${Math.min(1, s.downloaded / size) * 100}%`,
              }}
            />
          ))}
        </div>
      )}
      <div className="seg-table" data-fit-scroll="">
        <span>#</span>
        <span>{t("Progress")}</span>
        <span>{t("Downloaded")}</span>
        <span>{t("Speed")}</span>
        {d.segments.map((s) => {
          const pct = segmentPercent(s);
          const state = connectionStateText(s, now);
          const rate =
            s.active && s.speed > 0
              ? formatSpeed(s.speed)
              : s.stateCode === "completed" || pct >= 100
                ? t("Done")
                : state;
          const mark = connectionMark(s);
          return (
            <div key={s.index} className={`seg-row${mark ? ` ${mark}` : ""}`}>
              <span>{s.index + 1}</span>
              <span title={formatNumber(pct, 1, true)}>
                <ProgressBar slim value={pct} />
              </span>
              <span>{formatSize(s.downloaded ?? 0)}</span>
              <span title={state}>{rate}</span>
            </div>
          );
        })}
      </div>
    </>
  );
}

const ACTIONS: [Completion["action"], string][] = [
  ["none", mark("Do nothing")],
  ["exit", mark("Quit Zorv")],
  ["sleep", mark("Put the computer to sleep")],
  ["hibernate", mark("Hibernate the computer")],
  ["shutdown", mark("Shut down the computer")],
];

function WhenDone({ d }: { d: DownloadDetail }) {
  const [c, setC] = useState<Completion>(d.completion ?? { action: "none", force: false, showCompleteDialog: true });
  const change = (next: Completion) => {
    setC(next);
    void patch(d.id, { completion: next }, mark("Could not save"));
  };
  return (
    <div className="when-done">
      <p>{t("When this download finishes:")}</p>
      {ACTIONS.map(([id, label]) => (
        <label key={id} className="check">
          <input
            type="radio"
            name="when-done"
            checked={c.action === id}
            onChange={() => change({ ...c, action: id })}
          />{" "}
          {t(label)}
        </label>
      ))}
      <label className="check">
        <input
          type="checkbox"
          checked={c.force}
          disabled={c.action === "none" || c.action === "exit"}
          onChange={(e) => change({ ...c, force: e.target.checked })}
        />{" "}
        {t("Close other apps without asking")}
      </label>
      <label className="check">
        <input
          type="checkbox"
          checked={c.showCompleteDialog}
          onChange={(e) => change({ ...c, showCompleteDialog: e.target.checked })}
        />{" "}
        {t('Show the "Download complete" dialog')}
      </label>
    </div>
  );
}

export function ProgressDetails({ detail, now, limitOn, limit, onLimit }: Props) {
  const [tab, setTab] = useState<Tab>("connections");
  const apply = async (on: boolean, value: number, announce: boolean) => {
    onLimit(on, value);
    const ok = await patch(detail.id, { speedLimit: on ? value : null }, mark("Could not set the limit"));
    if (ok && announce) store.toast(t("Limited to {n} KB/s", { n: value }));
  };
  const tabs: [Tab, string][] = [
    ["connections", mark("Connections")],
    ["limit", mark("Speed limit")],
    ["done", mark("When done")],
  ];
  return (
    <div className="details">
      <div className="tabs" role="tablist">
        {tabs.map(([id, label]) => (
          <button
            key={id}
            role="tab"
            aria-selected={tab === id}
            className={`tab${tab === id ? " active" : ""}`}
            onClick={() => setTab(id)}
          >
            {t(label)}
          </button>
        ))}
      </div>
      {tab === "connections" && <Connections d={detail} now={now} />}
      {tab === "limit" && (
        <div className="limit">
          <p>{t("Limit only this download, for example to keep the connection usable for other things.")}</p>
          <div className="pw-buttons">
            <label className="check">
              <input type="checkbox" checked={limitOn} onChange={(e) => void apply(e.target.checked, limit, false)} />{" "}
              {t("Limit to")}
            </label>
            <NumberBox
              value={limit}
              min={1}
              max={10_000_000}
              width={90}
              disabled={!limitOn}
              onChange={(v) => onLimit(limitOn, v)}
            />
            <span>{t("KB/s")}</span>
            <button className="btn" disabled={!limitOn} onClick={() => void apply(true, limit, true)}>
              {t("Apply")}
            </button>
          </div>
          <p className="dim">{t("The overall limit in Options ▸ Speed still applies.")}</p>
        </div>
      )}
      {tab === "done" && <WhenDone d={detail} />}
    </div>
  );
}

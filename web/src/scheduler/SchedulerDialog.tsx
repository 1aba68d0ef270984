// The scheduler: queues on the left, the selected queue's schedule and files on the right. Edits
// live in a working copy and are saved before anything that leaves the queue.
import { DateField, TimeField } from "../controls/DateTimeFields";
import { CalendarClock, CirclePlay } from "lucide-react";
import { useEffect, useId, useState, type ReactNode } from "react";
import { backend } from "../backend/backend";
import { useBackendEvent } from "../lib/hooks";
import { DialogFrame } from "../controls/DialogFrame";
import { NumberBox } from "../controls/NumberBox";
import { runCommand } from "../lib/errors";
import { fileKind } from "../lib/files";
import { formatSize, statusText, translateKnownName } from "../lib/format";
import { mark, t, tn } from "../lib/i18n";
import { getState, store, useStore, type ModalOf } from "../store";
import type { Queue, QueueSchedule, WhenDoneAction } from "../types";
import { followStore, isModified, localDate, nextQueueName, SCHEDULE_DEFAULTS, withDay } from "./queueRules";
import "./scheduler.css";

const DAYS = [mark("Sun"), mark("Mon"), mark("Tue"), mark("Wed"), mark("Thu"), mark("Fri"), mark("Sat")];
const DONE: readonly [WhenDoneAction, string][] = [
  ["none", mark("Do nothing")],
  ["exit", mark("Quit Zorv")],
  ["sleep", mark("Put the computer to sleep")],
  ["hibernate", mark("Hibernate the computer")],
  ["shutdown", mark("Shut down the computer")],
];

function Check({
  label,
  checked,
  onChange,
  disabled,
  title,
}: {
  label: string;
  checked: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
  title?: string;
}) {
  return (
    <label className={`check${disabled ? " disabled" : ""}`} title={title}>
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

// A titled box drawn without fieldset and legend: WebKitGTK first lays a fieldset out some 15 px
// taller than its rows and corrects it only when something inside changes, so the dialog's
// footer jumped when a box was ticked.
function Group({ title, children }: { title: string; children: ReactNode }) {
  const id = useId();
  return (
    <div className="sched-group" role="group" aria-labelledby={id}>
      <span className="sched-group-title" id={id}>
        {title}
      </span>
      {children}
    </div>
  );
}

// Why the computer cannot be woken for a schedule, as the core last said: asked once when the
// dialog opens (the refusal usually comes at start-up) and followed by its event afterwards.
function useWakeRefusal(): string | null {
  const [reason, setReason] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    backend.wakeTimerState().then(
      (state) => live && setReason(state.refused),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  useBackendEvent("wake-timer-refused", (p) => setReason(p.reason));
  return reason;
}

export function SchedulerDialog({ modal, close }: { modal: ModalOf<"scheduler">; close: () => void }) {
  const queues = useStore((s) => s.queues);
  const downloads = useStore((s) => s.downloads);
  const [selected, setSelected] = useState<string>(() =>
    typeof modal.queueId === "string" ? modal.queueId : (queues[0]?.id ?? "main"),
  );
  const stored = queues.find((q) => q.id === selected) ?? null;
  const [working, setWorking] = useState<Queue | null>(stored);
  const [tab, setTab] = useState<"schedule" | "files">("schedule");
  const [files, setFiles] = useState<number[]>([]);
  const wakeRefusal = useWakeRefusal();

  // A queues-changed event: keep the edits, take the run state and items.
  useEffect(() => {
    setWorking((w) => (w && stored && w.id === stored.id ? followStore(w, stored) : stored));
  }, [stored]);

  const modified = isModified(working, stored);

  const save = async (): Promise<boolean> => {
    if (!working || !modified) return true;
    const answer = await runCommand(backend.updateQueue(working), "Could not save the queue");
    return answer !== undefined && answer !== null;
  };

  const select = (id: string) => {
    setSelected(id);
    setWorking(queues.find((q) => q.id === id) ?? null);
    setFiles([]);
  };
  const pick = async (id: string) => {
    if (id === selected) return;
    if (await save()) select(id);
  };
  const closeSaved = async () => {
    if (await save()) close();
  };
  const create = async () => {
    if (!(await save())) return;
    const q = await runCommand(backend.createQueue(nextQueueName(queues)), "Could not create the queue");
    if (!q) return;
    const now = getState().queues;
    store.setQueues([...now.filter((x) => x.id !== q.id), q]);
    setSelected(q.id);
    setWorking(q);
    setFiles([]);
  };
  const remove = () => {
    if (!stored || stored.builtin) return;
    const doomed = stored;
    store.openModal({
      kind: "confirm",
      title: t("Delete queue"),
      message: tn(
        (doomed.items ?? []).length,
        {
          one: "Delete “{name}”? Its {n} download stays in the list without a queue.",
          other: "Delete “{name}”? Its {n} downloads stay in the list without a queue.",
        },
        { name: doomed.name },
      ),
      okLabel: t("Delete"),
      onOk: async () => {
        const done = await runCommand(backend.deleteQueue(doomed.id), "Could not delete the queue");
        if (done !== undefined) select("main");
      },
    });
  };
  const startNow = async () => {
    if (!stored || !(await save())) return;
    await runCommand(backend.startQueue(stored.id), "Could not start the queue");
  };

  const edit = (patch: Partial<Queue>) => setWorking((w) => (w ? { ...w, ...patch } : w));
  const schedule = { ...SCHEDULE_DEFAULTS, ...(working?.schedule ?? {}) };
  const sched = (patch: Partial<QueueSchedule>) => edit({ schedule: { ...schedule, ...patch } });
  const whenDone = working?.whenDone ?? { action: "none" as WhenDoneAction, force: false };

  const rows = (stored?.items ?? []).map((id) => downloads[id]).filter((r) => r !== undefined);
  const running = stored?.running === true;
  const startOn = schedule.startEnabled;

  const clickFile = (id: number, toggle: boolean) => {
    if (!toggle) return setFiles([id]);
    setFiles((f) => (f.includes(id) ? f.filter((x) => x !== id) : [...f, id]));
  };
  const move = (direction: "top" | "up" | "down" | "bottom") => {
    if (stored && files.length) void runCommand(backend.moveInQueue(stored.id, files, direction));
  };
  const takeOut = async () => {
    if (!files.length) return;
    await runCommand(backend.setQueue(files, null));
    setFiles([]);
  };

  return (
    <DialogFrame
      uid={modal.uid}
      title={t("Scheduler")}
      icon={<CalendarClock className="sched-icon" aria-hidden strokeWidth={1.75} />}
      width={760}
      onClose={() => void closeSaved()}
      footerLeft={
        stored && (
          <div className="sched-footer-left">
            <button className="btn" disabled={running} onClick={() => void startNow()}>
              {t("Start now")}
            </button>
            <button
              className="btn"
              disabled={!running}
              onClick={() => void runCommand(backend.stopQueue(stored.id), "Could not stop the queue")}
            >
              {t("Stop")}
            </button>
            <span className={`sched-state${running ? " sched-running" : " dim"}`}>
              {running && <CirclePlay aria-hidden strokeWidth={2} />}
              {running ? t("Running") : t("Stopped")}
            </span>
          </div>
        )
      }
      footerRight={
        <>
          <button className="btn" disabled={!modified} onClick={() => void save()}>
            {t("Apply")}
          </button>
          <button className="btn primary" onClick={() => void closeSaved()}>
            {t("Close")}
          </button>
        </>
      }
    >
      <div className="sched">
        <div className="sched-side">
          <div className="sched-queues" role="listbox" aria-label={t("Queues")}>
            {queues.map((q) => (
              <div
                key={q.id}
                role="option"
                aria-selected={q.id === selected}
                data-queue={q.id}
                className={`sched-queue${q.id === selected ? " selected" : ""}`}
                onMouseDown={() => void pick(q.id)}
              >
                <span className={`sched-queue-icon${q.running ? " sched-running" : " dim"}`} aria-hidden>
                  {q.running ? <CirclePlay strokeWidth={2} /> : <CalendarClock strokeWidth={1.75} />}
                </span>
                <span className="sched-queue-name">{translateKnownName(q.name)}</span>
                <span className="dim">{(q.items ?? []).length}</span>
              </div>
            ))}
          </div>
          <div className="sched-side-buttons">
            <button className="btn" onClick={() => void create()}>
              {t("New queue")}
            </button>
            <button className="btn" disabled={!stored || stored.builtin === true} onClick={remove}>
              {t("Delete")}
            </button>
          </div>
        </div>
        <div className="sched-main">
          {!working ? (
            <p className="dim">{t("Select a queue.")}</p>
          ) : (
            <>
              <div className="tabs" role="tablist">
                <button
                  role="tab"
                  aria-selected={tab === "schedule"}
                  className={`tab${tab === "schedule" ? " active" : ""}`}
                  onClick={() => setTab("schedule")}
                >
                  {t("Schedule")}
                </button>
                <button
                  role="tab"
                  aria-selected={tab === "files"}
                  className={`tab${tab === "files" ? " active" : ""}`}
                  onClick={() => setTab("files")}
                >
                  {t("Files in the queue ({n})", { n: rows.length })}
                </button>
              </div>
              {tab === "schedule" ? (
                <div className="sched-schedule">
                  <label className="sched-line">
                    {t("Queue name:")}
                    <input
                      className="prefs-input"
                      value={working.builtin ? translateKnownName(working.name) : working.name}
                      disabled={working.builtin === true}
                      onChange={(e) => edit({ name: e.target.value })}
                    />
                  </label>
                  <Group title={t("Start")}>
                    <div className="sched-line">
                      <Check
                        label={t("Start the queue at")}
                        checked={startOn}
                        onChange={(v) => sched({ startEnabled: v })}
                      />
                      <TimeField
                        label={t("Start the queue at")}
                        disabled={!startOn}
                        value={schedule.startTime}
                        onChange={(v) => sched({ startTime: v })}
                      />
                    </div>
                    <div className="sched-line">
                      <label className={`check${startOn ? "" : " disabled"}`}>
                        <input
                          type="radio"
                          name="sched-mode"
                          disabled={!startOn}
                          checked={schedule.mode === "once"}
                          onChange={() => sched({ mode: "once", onceDate: schedule.onceDate ?? localDate() })}
                        />
                        {t("Once on")}
                      </label>
                      <DateField
                        label={t("Once on")}
                        disabled={!startOn || schedule.mode !== "once"}
                        value={schedule.onceDate ?? null}
                        onChange={(v) => sched({ onceDate: v })}
                      />
                    </div>
                    <div className="sched-line">
                      <label className={`check${startOn ? "" : " disabled"}`}>
                        <input
                          type="radio"
                          name="sched-mode"
                          disabled={!startOn}
                          checked={schedule.mode !== "once"}
                          onChange={() => sched({ mode: "daily" })}
                        />
                        {t("Every")}
                      </label>
                      {DAYS.map((day, i) => (
                        <Check
                          key={day}
                          label={t(day)}
                          disabled={!startOn || schedule.mode === "once"}
                          checked={schedule.days.includes(i)}
                          onChange={(v) => sched({ days: withDay(schedule.days, i, v) })}
                        />
                      ))}
                    </div>
                    <div className="sched-line">
                      <Check
                        label={t("Repeat every")}
                        checked={schedule.repeatEnabled}
                        onChange={(v) => sched({ repeatEnabled: v })}
                      />
                      <NumberBox
                        label={t("Repeat every")}
                        min={1}
                        max={10080}
                        disabled={!schedule.repeatEnabled}
                        value={schedule.repeatEveryMinutes}
                        onChange={(v) => sched({ repeatEveryMinutes: v })}
                      />
                      <span>{t("minutes")}</span>
                    </div>
                    <Check
                      label={t("Wake the computer to start")}
                      title={t("Needs permission to set wake alarms")}
                      disabled={!startOn}
                      checked={schedule.wakeToStart}
                      onChange={(v) => sched({ wakeToStart: v })}
                    />
                    {schedule.wakeToStart && wakeRefusal && (
                      <p className="sched-note warn" role="status">
                        {t(
                          "This computer cannot be woken for the schedule: {reason}. The queue still starts on time while the computer is awake.",
                          {
                            reason: wakeRefusal,
                          },
                        )}
                      </p>
                    )}
                    <Check
                      label={t("Start this queue when Zorv starts")}
                      checked={working.startOnLaunch === true}
                      onChange={(v) => edit({ startOnLaunch: v })}
                    />
                  </Group>
                  <div className="sched-pair">
                    <Group title={t("Stop")}>
                      <div className="sched-line">
                        <Check
                          label={t("Stop at")}
                          checked={schedule.stopEnabled}
                          onChange={(v) => sched({ stopEnabled: v })}
                        />
                        <TimeField
                          label={t("Stop at")}
                          disabled={!schedule.stopEnabled}
                          value={schedule.stopTime}
                          onChange={(v) => sched({ stopTime: v })}
                        />
                      </div>
                    </Group>
                    <Group title={t("Downloading")}>
                      <div className="sched-line">
                        <span>{t("Files at once:")}</span>
                        <NumberBox
                          label={t("Files at once:")}
                          min={1}
                          max={32}
                          value={working.filesAtOnce ?? 4}
                          onChange={(v) => edit({ filesAtOnce: v })}
                        />
                      </div>
                      <div className="sched-line">
                        <span>{t("Retries:")}</span>
                        <NumberBox
                          label={t("Retries:")}
                          min={0}
                          max={1000}
                          value={working.maxRetries ?? 10}
                          onChange={(v) => edit({ maxRetries: v })}
                        />
                      </div>
                    </Group>
                  </div>
                  {(working.id === "sync" ||
                    (working.syncEveryMinutes !== null && working.syncEveryMinutes !== undefined)) && (
                    <Group title={t("Synchronization")}>
                      <div className="sched-line">
                        <span>{t("Check for newer versions every")}</span>
                        <NumberBox
                          label={t("Check for newer versions every")}
                          min={1}
                          max={10080}
                          value={working.syncEveryMinutes ?? 60}
                          onChange={(v) => edit({ syncEveryMinutes: v })}
                        />
                        <span>{t("minutes while the queue runs")}</span>
                      </div>
                    </Group>
                  )}
                  <Group title={t("When the queue is done")}>
                    <div className="sched-line">
                      <select
                        className="prefs-select"
                        aria-label={t("When the queue is done")}
                        value={whenDone.action}
                        onChange={(e) => edit({ whenDone: { ...whenDone, action: e.target.value as WhenDoneAction } })}
                      >
                        {DONE.map(([id, label]) => (
                          <option key={id} value={id}>
                            {t(label)}
                          </option>
                        ))}
                      </select>
                      <Check
                        label={t("Close other apps without asking")}
                        disabled={whenDone.action === "none" || whenDone.action === "exit"}
                        checked={whenDone.force}
                        onChange={(v) => edit({ whenDone: { ...whenDone, force: v } })}
                      />
                    </div>
                  </Group>
                </div>
              ) : (
                <div className="sched-files">
                  <div
                    className="sched-table"
                    role="grid"
                    aria-label={t("Files in the queue ({n})", { n: rows.length })}
                  >
                    <div className="sched-tr sched-head" role="row">
                      <span>#</span>
                      <span>{t("File name")}</span>
                      <span>{t("Size")}</span>
                      <span>{t("Status")}</span>
                    </div>
                    {rows.length === 0 ? (
                      <div className="sched-empty dim">
                        {t("This queue is empty. Right-click downloads in the list and choose Add to Queue.")}
                      </div>
                    ) : (
                      rows.map((r, i) => (
                        <div
                          key={r.id}
                          role="row"
                          aria-selected={files.includes(r.id)}
                          data-id={r.id}
                          className={`sched-tr${files.includes(r.id) ? " selected" : ""}`}
                          onMouseDown={(e) => clickFile(r.id, e.ctrlKey || e.metaKey)}
                        >
                          <span>{i + 1}</span>
                          <span className="sched-file">
                            <span className={`kind-icon kind-${fileKind(r.fileName)}`} aria-hidden />
                            {r.fileName}
                          </span>
                          <span>{formatSize(r.size)}</span>
                          <span>{statusText(r)}</span>
                        </div>
                      ))
                    )}
                  </div>
                  <div className="sched-file-buttons">
                    <button
                      className="btn"
                      title={t("Move to top")}
                      disabled={!files.length}
                      onClick={() => move("top")}
                    >
                      {t("Top")}
                    </button>
                    <button className="btn" title={t("Move up")} disabled={!files.length} onClick={() => move("up")}>
                      {t("Up")}
                    </button>
                    <button
                      className="btn"
                      title={t("Move down")}
                      disabled={!files.length}
                      onClick={() => move("down")}
                    >
                      {t("Down")}
                    </button>
                    <button
                      className="btn"
                      title={t("Move to bottom")}
                      disabled={!files.length}
                      onClick={() => move("bottom")}
                    >
                      {t("Bottom")}
                    </button>
                    <span className="gap" />
                    <button className="btn" disabled={!files.length} onClick={() => void takeOut()}>
                      {t("Remove")}
                    </button>
                  </div>
                </div>
              )}
            </>
          )}
        </div>
      </div>
    </DialogFrame>
  );
}

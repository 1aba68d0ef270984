// The site grabber: a four-step wizard that builds a project, starts a run in the core, follows
// it and hands the files the user keeps to a link list. File names and addresses come from remote
// pages: they are only ever rendered as text.
import { Check, ScanSearch } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { backend } from "../backend/backend";
import { DialogFrame } from "../controls/DialogFrame";
import { NumberBox } from "../controls/NumberBox";
import { ProgressBar } from "../controls/ProgressBar";
import { Spinner } from "../controls/Spinner";
import { chooseFile, chooseSaveFile } from "../lib/choosers";
import { runCommand } from "../lib/errors";
import { fileKind, isUrl } from "../lib/files";
import { formatNumber, formatSize } from "../lib/format";
import { useBackendEvent, useInterval, useServerSizes } from "../lib/hooks";
import { mark, t, tn } from "../lib/i18n";
import { rowsInView } from "../lib/rows";
import type { SizeQueue } from "../lib/linkSizes";
import { store, type ModalOf } from "../store";
import type { GrabbedFile, GrabberState } from "../types";
import {
  FORM_START,
  formFromProject,
  isRunning,
  LIMITS,
  nextState,
  PRESETS,
  projectFileName,
  projectFromForm,
  selectedLine,
  selectedUrls,
  type GrabberForm,
} from "./grabber";
import "./grabber.css";

const STEPS = [mark("Start page"), mark("Explore"), mark("Files"), mark("Grab")];
const ROW = 24;
const OVERSCAN = 12;
const POLL_MS = 500;
// One empty list before a run has files, so the selection worked out from it is not redone each render.
const NO_FILES: readonly GrabbedFile[] = [];
const ignore = () => undefined;

const projectFilter = () => [{ name: t("Zorv grabber project"), extensions: ["zorvgrab"] }];

function StepStrip({ step }: { step: number }) {
  return (
    <ol className="gr-steps">
      {STEPS.map((name, i) => {
        const n = i + 1;
        const cls = n === step ? " active" : n < step ? " done" : "";
        return (
          <li key={name} className={`gr-step${cls}`} aria-current={n === step ? "step" : undefined}>
            <span className="gr-step-number">{n < step ? <Check aria-hidden strokeWidth={2.5} /> : n}</span>
            <span className="gr-step-name">{t(name)}</span>
          </li>
        );
      })}
    </ol>
  );
}

interface FileTableProps {
  files: readonly GrabbedFile[];
  deselected: ReadonlySet<string>;
  setDeselected: (next: Set<string>) => void;
  /** The sizes the crawl did not learn, asked of the servers for the rows in view. */
  sizes: SizeQueue | null;
}

// The size of a found file: the crawl's, else what its server said when asked.
function fileSize(f: GrabbedFile, sizes: SizeQueue | null): number | null {
  return typeof f.size === "number" ? f.size : (sizes?.size(f.url) ?? null);
}

// A run may list tens of thousands of files: only the rows in view are drawn.
function FileTable({ files, deselected, setDeselected, sizes }: FileTableProps) {
  const body = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(200);
  useEffect(() => {
    const el = body.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const { first, last } = rowsInView(scrollTop, height, files.length, ROW, OVERSCAN);
  useEffect(() => {
    sizes?.want(
      files
        .slice(first, last)
        .filter((f) => typeof f.size !== "number")
        .map((f) => f.url),
    );
  }, [first, last, files, sizes]);
  const all = files.length > 0 && deselected.size === 0;
  const toggle = (url: string) => {
    const next = new Set(deselected);
    if (!next.delete(url)) next.add(url);
    setDeselected(next);
  };
  return (
    <div className="gr-table">
      <div className="gr-tr gr-header" role="row">
        <span className="gr-cell">
          <input
            type="checkbox"
            aria-label={t("Select all files")}
            checked={all}
            disabled={files.length === 0}
            onChange={(e) => setDeselected(e.target.checked ? new Set() : new Set(files.map((f) => f.url)))}
          />
        </span>
        <span className="gr-cell">{t("File name")}</span>
        <span className="gr-cell right">{t("Size")}</span>
        <span className="gr-cell">{t("Found on")}</span>
      </div>
      <div
        className="gr-body"
        ref={body}
        role="list"
        aria-label={t("Files found")}
        onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
      >
        <div style={{ height: files.length * ROW, position: "relative" }}>
          {files.slice(first, last).map((f, i) => {
            const ticked = !deselected.has(f.url);
            return (
              <div
                key={first + i}
                role="listitem"
                className={`gr-tr gr-row${ticked ? " ticked" : ""}`}
                style={{ top: (first + i) * ROW }}
                title={f.url}
                onClick={() => toggle(f.url)}
              >
                <span className="gr-cell">
                  <input
                    type="checkbox"
                    aria-label={f.fileName}
                    checked={ticked}
                    onChange={() => toggle(f.url)}
                    onClick={(e) => e.stopPropagation()}
                  />
                </span>
                <span className="gr-cell gr-name">
                  <span className={`kind-icon kind-${fileKind(f.fileName)}`} aria-hidden />
                  <span className="ellipsis">{f.fileName}</span>
                </span>
                <span className="gr-cell right">{formatSize(fileSize(f, sizes))}</span>
                <span className="gr-cell dim">{f.pageUrl}</span>
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}

function Counter({ label, value, error }: { label: string; value: number; error?: boolean }) {
  return (
    <div className="gr-counter">
      <span className={`gr-counter-value${error && value !== 0 ? " err" : ""}`}>{formatNumber(value, 0)}</span>
      <span className="dim">{label}</span>
    </div>
  );
}

export function GrabberDialog({ modal, close }: { modal: ModalOf<"grabber">; close: () => void }) {
  const [step, setStep] = useState(1);
  const [form, setForm] = useState<GrabberForm>(FORM_START);
  const [runId, setRunId] = useState<number | null>(null);
  const [state, setState] = useState<GrabberState | null>(null);
  const [deselected, setDeselected] = useState<Set<string>>(() => new Set());
  const [busy, setBusy] = useState(false);
  // Read synchronously: a second press in the same moment, an answer after the dialog went away.
  const busyNow = useRef(false);
  const closed = useRef(false);
  const run = useRef<number | null>(null);
  // The sizes the crawl did not learn (it asks only under a size limit).
  const sizes = useServerSizes();

  const set = (patch: Partial<GrabberForm>) => setForm((f) => ({ ...f, ...patch }));
  const take = (incoming: GrabberState) => setState((held) => nextState(held, incoming, run.current));
  const hold = (id: number | null) => {
    run.current = id;
    setRunId(id);
  };

  useBackendEvent("grabber-changed", (payload) => take(payload));
  useEffect(
    () => () => {
      // However the dialog goes away, a run it still holds is stopped.
      closed.current = true;
      if (run.current !== null) void backend.grabberStop(run.current).catch(ignore);
    },
    [],
  );

  const running = isRunning(runId, state);
  useInterval(
    () => {
      const id = run.current;
      if (id !== null) void backend.grabberState(id).then(take, ignore);
    },
    runId !== null && running ? POLL_MS : null,
  );

  const files = state?.files ?? NO_FILES;
  const selected = useMemo(() => selectedUrls(files, deselected), [files, deselected]);
  const valid = isUrl(form.startUrl);

  const guarded = async (work: () => Promise<void>) => {
    if (busyNow.current) return;
    busyNow.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      busyNow.current = false;
      if (!closed.current) setBusy(false);
    }
  };

  const start = () =>
    guarded(async () => {
      const held = run.current;
      if (held !== null) await backend.grabberStop(held).catch(ignore);
      hold(null);
      setState(null);
      setDeselected(new Set());
      const id = await runCommand(backend.grabberStart(projectFromForm(form)), "Could not start the grabber");
      if (id === undefined) return;
      if (closed.current) {
        await backend.grabberStop(id).catch(ignore);
        return;
      }
      hold(id);
    });

  const stop = async () => {
    if (run.current !== null) await runCommand(backend.grabberStop(run.current));
  };

  const handOver = () =>
    guarded(async () => {
      if (running) await stop();
      const urls = selectedUrls(files, deselected);
      if (urls.length === 0) return;
      // The sizes the crawl found or the servers told go along, for the link list's Size column.
      const known = new Map(files.map((f) => [f.url, fileSize(f, sizes)]));
      const answer = await runCommand(
        backend.newPendingLinks(
          urls,
          "grabber",
          urls.map((u) => known.get(u) ?? null),
        ),
        "Could not add the files",
      );
      if (answer === undefined) return;
      // The link list takes over: closing must not stop anything now.
      hold(null);
      close();
    });

  const open = async () => {
    const path = await chooseFile({ title: t("Open grabber project"), filters: projectFilter() });
    if (!path) return;
    const project = await runCommand(backend.grabberLoadProject(path), "Could not open the project");
    if (project === undefined || closed.current) return;
    setForm((f) => formFromProject(project, f));
    const user = typeof project.user === "string" ? project.user : "";
    store.toast(
      user !== "" ? t("Project loaded. Type the password for {user} again.", { user }) : t("Project loaded."),
    );
  };

  const save = async () => {
    const path = await chooseSaveFile({
      title: t("Save grabber project"),
      defaultPath: projectFileName(form.startUrl),
      filters: projectFilter(),
    });
    if (!path) return;
    const written = await runCommand(
      backend.grabberSaveProject(path, projectFromForm(form)),
      "Could not save the project",
    );
    if (written === undefined) return;
    const withoutPassword = form.needsLogin && form.password !== "";
    store.toast(
      withoutPassword
        ? t("Project saved to {path} (without the password).", { path: written })
        : t("Project saved to {path}.", { path: written }),
    );
  };

  const cancel = (
    <button className="btn" onClick={close}>
      {t("Cancel")}
    </button>
  );
  const back = (
    <button className="btn gr-footer-button" disabled={step === 4 && running} onClick={() => setStep(step - 1)}>
      {t("Back")}
    </button>
  );
  const next = (enabled: boolean) => (
    <button className="btn primary" disabled={!enabled} onClick={() => setStep(step + 1)}>
      {t("Next")}
    </button>
  );
  let footer: JSX.Element;
  if (step === 1)
    footer = (
      <>
        {cancel}
        {next(valid)}
      </>
    );
  else if (step === 2)
    footer = (
      <>
        {cancel}
        {back}
        {next(true)}
      </>
    );
  else if (step === 3) {
    footer = (
      <>
        {cancel}
        {back}
        <button
          className="btn primary"
          disabled={busy}
          onClick={() => {
            setStep(4);
            void start();
          }}
        >
          {t("Start grabbing")}
        </button>
      </>
    );
  } else {
    const n = selected.length;
    footer = (
      <>
        <button className="btn gr-footer-button" onClick={close}>
          {t("Close")}
        </button>
        {back}
        {running ? (
          <button className="btn gr-footer-button" onClick={() => void stop()}>
            {t("Stop")}
          </button>
        ) : (
          <button className="btn gr-footer-button" disabled={busy} onClick={() => void start()}>
            {t("Run again")}
          </button>
        )}
        <button className="btn primary gr-footer-button" disabled={n === 0 || busy} onClick={() => void handOver()}>
          {n === 0 ? t("Download files…") : tn(n, { one: "Download {n} file…", other: "Download {n} files…" })}
        </button>
      </>
    );
  }
  const footerLeft =
    step === 4 ? <span className="dim gr-footer-note">{selectedLine(selected.length, files.length)}</span> : undefined;

  const chosen = PRESETS.find((p) => p.key === form.preset);
  return (
    <DialogFrame
      uid={modal.uid}
      title={t("Site Grabber")}
      width={720}
      icon={<ScanSearch className="gr-icon" aria-hidden strokeWidth={1.75} />}
      onClose={close}
      footerLeft={footerLeft}
      footerRight={footer}
    >
      <StepStrip step={step} />
      {step === 1 && (
        <div className="gr-content">
          <p className="gr-lead">{t("Visits a web site, follows its links and collects the files you choose.")}</p>
          <div className="gr-form">
            <label htmlFor="gr-start">{t("Start page:")}</label>
            <input
              id="gr-start"
              className="prefs-input"
              autoFocus
              spellCheck={false}
              placeholder="https://example.com/gallery/"
              value={form.startUrl}
              onChange={(e) => set({ startUrl: e.target.value })}
            />
            <span />
            <label className="check">
              <input
                type="checkbox"
                checked={form.needsLogin}
                onChange={(e) => set({ needsLogin: e.target.checked })}
              />{" "}
              {t("The site needs a login")}
            </label>
            {form.needsLogin && (
              <>
                <span>{t("Login:")}</span>
                <div className="gr-pair">
                  <input
                    className="prefs-input"
                    aria-label={t("user name")}
                    placeholder={t("user name")}
                    autoComplete="off"
                    spellCheck={false}
                    value={form.user}
                    onChange={(e) => set({ user: e.target.value })}
                  />
                  <input
                    className="prefs-input"
                    type="password"
                    aria-label={t("password")}
                    placeholder={t("password")}
                    autoComplete="new-password"
                    value={form.password}
                    onChange={(e) => set({ password: e.target.value })}
                  />
                </div>
              </>
            )}
            <label htmlFor="gr-cookies" className="gr-top">
              {t("Cookies:")}
            </label>
            <div className="gr-stack">
              <textarea
                id="gr-cookies"
                className="prefs-textarea"
                rows={2}
                spellCheck={false}
                value={form.cookies}
                onChange={(e) => set({ cookies: e.target.value })}
              />
              <span className="dim small">
                {t("Optional. A Cookie header (name=value; name2=value2) copied from a signed-in browser.")}
              </span>
            </div>
            <span>{t("Project:")}</span>
            <div className="gr-buttons">
              <button className="btn" onClick={() => void open()}>
                {t("Open…")}
              </button>
              <button className="btn" disabled={!valid} onClick={() => void save()}>
                {t("Save…")}
              </button>
              <span className="dim small">{t("All wizard settings as a .zorvgrab file")}</span>
            </div>
          </div>
        </div>
      )}
      {step === 2 && (
        <div className="gr-content gr-columns">
          <fieldset className="gr-group">
            <legend>{t("How far to go")}</legend>
            <div className="gr-form">
              <span>{t("Link depth:")}</span>
              <div className="gr-buttons">
                <NumberBox
                  label={t("Link depth:")}
                  value={form.depth}
                  min={LIMITS.depth[0]}
                  max={LIMITS.depth[1]}
                  onChange={(depth) => set({ depth })}
                />
                <span className="dim small">{t("0 = start page only")}</span>
              </div>
              <label className="check gr-wide">
                <input
                  type="checkbox"
                  checked={form.sameSiteOnly}
                  onChange={(e) => set({ sameSiteOnly: e.target.checked })}
                />{" "}
                {t("Stay on the start page's site")}
              </label>
              <span className={form.sameSiteOnly ? "gr-off" : undefined}>{t("Other sites depth:")}</span>
              <div>
                <NumberBox
                  label={t("Other sites depth:")}
                  value={form.otherSitesDepth}
                  min={LIMITS.otherSitesDepth[0]}
                  max={LIMITS.otherSitesDepth[1]}
                  disabled={form.sameSiteOnly}
                  onChange={(otherSitesDepth) => set({ otherSitesDepth })}
                />
              </div>
              <span>{t("Max. pages:")}</span>
              <div>
                <NumberBox
                  label={t("Max. pages:")}
                  value={form.maxPages}
                  min={LIMITS.maxPages[0]}
                  max={LIMITS.maxPages[1]}
                  width={90}
                  onChange={(maxPages) => set({ maxPages })}
                />
              </div>
              <span>{t("Pages at once:")}</span>
              <div>
                <NumberBox
                  label={t("Pages at once:")}
                  value={form.concurrency}
                  min={LIMITS.concurrency[0]}
                  max={LIMITS.concurrency[1]}
                  onChange={(concurrency) => set({ concurrency })}
                />
              </div>
            </div>
          </fieldset>
          <div className="gr-stack">
            <fieldset className="gr-group">
              <legend>{t("Only explore addresses matching")}</legend>
              <textarea
                className="prefs-textarea"
                rows={4}
                spellCheck={false}
                aria-label={t("Only explore addresses matching")}
                placeholder={t("(everything)")}
                value={form.includeText}
                onChange={(e) => set({ includeText: e.target.value })}
              />
            </fieldset>
            <fieldset className="gr-group">
              <legend>{t("Never explore addresses matching")}</legend>
              <textarea
                className="prefs-textarea"
                rows={4}
                spellCheck={false}
                aria-label={t("Never explore addresses matching")}
                value={form.excludeText}
                onChange={(e) => set({ excludeText: e.target.value })}
              />
            </fieldset>
            <span className="dim small">{t("One pattern per line, * matches anything.")}</span>
          </div>
        </div>
      )}
      {step === 3 && (
        <div className="gr-content">
          <fieldset className="gr-group">
            <legend>{t("Collect these files")}</legend>
            <div role="radiogroup" aria-label={t("Collect these files")} className="gr-presets">
              {PRESETS.map((p) => (
                <div key={p.key} className="gr-preset">
                  <div className="gr-preset-line">
                    <label className="check">
                      <input
                        type="radio"
                        name="gr-preset"
                        checked={form.preset === p.key}
                        onChange={() => set({ preset: p.key })}
                      />{" "}
                      {t(p.label)}
                    </label>
                    {p.key === "custom" && (
                      <input
                        className="prefs-input gr-custom"
                        aria-label={t("Custom extensions:")}
                        placeholder="jpg png pdf"
                        spellCheck={false}
                        disabled={form.preset !== "custom"}
                        value={form.customText}
                        onChange={(e) => set({ customText: e.target.value })}
                      />
                    )}
                  </div>
                  {p === chosen && p.key !== "all" && p.key !== "custom" && (
                    <div className="dim small gr-extensions">{p.extensions.join(" ")}</div>
                  )}
                </div>
              ))}
            </div>
          </fieldset>
          <fieldset className="gr-group">
            <legend>{t("File size")}</legend>
            <div className="gr-form">
              <span>{t("At least:")}</span>
              <div className="gr-buttons">
                <NumberBox
                  label={t("At least:")}
                  value={form.minSizeKb}
                  min={LIMITS.size[0]}
                  max={LIMITS.size[1]}
                  width={120}
                  onChange={(minSizeKb) => set({ minSizeKb })}
                />
                <span> {t("KB")}</span>
              </div>
              <span>{t("At most:")}</span>
              <div className="gr-buttons">
                <NumberBox
                  label={t("At most:")}
                  value={form.maxSizeKb}
                  min={LIMITS.size[0]}
                  max={LIMITS.size[1]}
                  width={120}
                  onChange={(maxSizeKb) => set({ maxSizeKb })}
                />
                <span> {t("KB")}</span>
              </div>
            </div>
            <span className="dim small">
              {t("0 = no limit. Sizes are checked with a quick request before a file is listed.")}
            </span>
          </fieldset>
        </div>
      )}
      {step === 4 && (
        <div className="gr-content gr-run">
          <div className="gr-counters">
            <Counter label={t("Pages explored")} value={state?.pagesExplored ?? 0} />
            <Counter label={t("Waiting")} value={state?.pagesQueued ?? 0} />
            <Counter label={t("Files found")} value={files.length} />
            <Counter label={t("Errors")} value={state?.errors ?? 0} error />
          </div>
          {running ? (
            <div className="gr-status">
              <div className="gr-status-line">
                <Spinner size={14} />
                <span className="ellipsis">{state?.currentUrl ?? t("Starting…")}</span>
              </div>
              <ProgressBar value={null} tall />
            </div>
          ) : (
            <div className="gr-status-line" role="status">
              {state?.done ? t("Finished.") : t("Stopped.")}
            </div>
          )}
          {state?.done && files.length === 0 && (
            <div className="gr-warning" role="alert">
              {t("No matching files were found. Try a larger depth or another file type.")}
            </div>
          )}
          <FileTable files={files} deselected={deselected} setDeselected={setDeselected} sizes={sizes} />
        </div>
      )}
    </DialogFrame>
  );
}

import { Check, Info } from "lucide-react";
import { Fragment, useEffect, useRef, useState, type ReactNode } from "react";
import { backend, invoke } from "../backend/backend";
import { useBackendEvent } from "../lib/hooks";
import { DialogFrame } from "../controls/DialogFrame";
import { ProgressBar } from "../controls/ProgressBar";
import { errorText } from "../lib/errors";
import { formatSize, formatSpeed, isActive, shortVersion } from "../lib/format";
import { locale, mark, t } from "../lib/i18n";
import { useStore, type ModalOf } from "../store";
import type { UpdateInfo, UpdateProgress } from "../types";
import { parseNotes, shownReleases, SpeedEstimate, type Release } from "./notes";

type State =
  | { kind: "checking" }
  | { kind: "upToDate"; version: string }
  | { kind: "available"; info: UpdateInfo }
  | { kind: "installing"; info: UpdateInfo }
  | { kind: "error"; message: string; info: UpdateInfo | null };

/** Inline marks of the notes: `code` and **bold**, as DOM nodes, never as HTML. */
function inline(text: string): ReactNode[] {
  return text
    .split(/(`[^`]+`|\*\*[^*]+\*\*)/)
    .map((part, i) =>
      part.startsWith("`") && part.endsWith("`") && part.length > 1 ? (
        <code key={i}>{part.slice(1, -1)}</code>
      ) : part.startsWith("**") && part.endsWith("**") && part.length > 3 ? (
        <b key={i}>{part.slice(2, -2)}</b>
      ) : (
        <Fragment key={i}>{part}</Fragment>
      ),
    );
}

function itemTitle(item: string): string {
  const m = /^\*\*(.+?)(?::\*\*|\*\*:)/.exec(item);
  return m ? `**${m[1]}**` : item;
}

function formatReleaseDate(date: string | null | undefined): string {
  if (!date) return "";
  const d = new Date(date);
  if (Number.isNaN(d.getTime())) return "";
  const sameYear = d.getFullYear() === new Date().getFullYear();
  return d.toLocaleDateString(locale(), { day: "numeric", month: "short", ...(sameYear ? {} : { year: "numeric" }) });
}

const TAGS: Record<string, string> = { new: mark("New"), improved: mark("Improved"), fixed: mark("Fixed") };

function Notes({ releases }: { releases: Release[] }) {
  if (releases.length === 0) return null;
  return (
    <section className="notes selectable" aria-label={t("What's new")}>
      <div className="dim">{t("What's new")}</div>
      {releases.map((r, i) => {
        const labelled = r.groups.some((g) => g.kind || g.title);
        return (
          <div key={i} className="release">
            {releases.length > 1 && r.version && (
              <div className="release-head">
                {t("Version {version}", { version: shortVersion(r.version.replace(/^v/, "")) })}{" "}
                <span className="dim">{formatReleaseDate(r.date)}</span>
              </div>
            )}
            {r.groups.flatMap((g, gi) =>
              g.items.map((item, ii) => (
                <div key={`${gi}-${ii}`} className="note-item">
                  {labelled && <span className={`tag ${g.kind ?? ""}`}>{g.kind ? t(TAGS[g.kind]!) : g.title}</span>}
                  <span>{inline(itemTitle(item))}</span>
                </div>
              )),
            )}
          </div>
        );
      })}
    </section>
  );
}

export function UpdateDialog({ modal, close }: { modal: ModalOf<"update">; close: () => void }) {
  const initial = (modal.info as UpdateInfo | null | undefined) ?? null;
  const [state, setState] = useState<State>(initial ? { kind: "available", info: initial } : { kind: "checking" });
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [current, setCurrent] = useState("");
  const speed = useRef(new SpeedEstimate());
  const open = useRef(true);
  const anyActive = useStore((s) => Object.values(s.downloads).some(isActive));

  useEffect(() => {
    backend.appInfo().then(
      (i) => setCurrent(i.version),
      () => undefined,
    );
    return () => {
      open.current = false;
    };
  }, []);
  useBackendEvent("update-progress", (p) => {
    if (p.installing) speed.current.clear();
    else speed.current.sample(performance.now(), p.downloaded);
    setProgress(p);
  });

  const check = async () => {
    setState({ kind: "checking" });
    try {
      const info = await invoke("check_for_update");
      const next: State = info
        ? { kind: "available", info }
        : { kind: "upToDate", version: (await backend.appInfo()).version };
      if (open.current) setState(next);
    } catch (error) {
      if (open.current) setState({ kind: "error", message: errorText(error), info: null });
    }
  };
  useEffect(() => {
    if (!initial) void check();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const install = async (info: UpdateInfo) => {
    setProgress(null);
    speed.current.clear();
    setState({ kind: "installing", info });
    try {
      await invoke("install_update");
    } catch (error) {
      if (!open.current) return;
      setState(
        error === "cancelled" ? { kind: "available", info } : { kind: "error", message: errorText(error), info },
      );
    }
  };
  const canCancel = state.kind === "installing" && !progress?.installing;
  const cancel = () => void invoke("cancel_update").catch(() => undefined);
  const onClose = () => {
    if (state.kind !== "installing") close();
    else if (canCancel) cancel();
  };

  const wide = state.kind === "available" || state.kind === "installing";
  let body: ReactNode;
  let footerLeft: ReactNode = null;
  let footerRight: ReactNode;
  if (state.kind === "checking") {
    body = (
      <div className="update-center">
        <span className="logo big turning">Z</span>
        <h3 aria-live="polite">{t("Checking for updates…")}</h3>
      </div>
    );
    footerRight = (
      <button className="btn" onClick={close}>
        {t("Cancel")}
      </button>
    );
  } else if (state.kind === "upToDate") {
    body = (
      <div className="update-center">
        <span className="logo big">
          Z
          <span className="badge-mark ok">
            <Check aria-hidden strokeWidth={3} />
          </span>
        </span>
        <h3>{t("You're up to date")}</h3>
        <div className="dim">
          {t("Zorv {version} is the latest version.", { version: shortVersion(state.version) })}
        </div>
      </div>
    );
    footerRight = (
      <button className="btn primary" onClick={close}>
        {t("Close")}
      </button>
    );
  } else if (state.kind === "error") {
    const info = state.info;
    body = (
      <div className="update-center">
        <span className="logo big">
          Z<span className="badge-mark err">!</span>
        </span>
        <h3>{info ? t("The update could not be installed.") : t("Could not check for updates.")}</h3>
        <div className="selectable dim">{state.message}</div>
      </div>
    );
    footerRight = (
      <>
        <button className="btn" onClick={close}>
          {t("Close")}
        </button>
        <button className="btn primary" onClick={() => void (info ? install(info) : check())}>
          {t("Try Again")}
        </button>
      </>
    );
  } else {
    const info = state.info;
    const releases = shownReleases(parseNotes(info.changelog || info.notes || ""), current || info.current || "");
    const released = formatReleaseDate(info.date);
    body = (
      <>
        <div className="release-header">
          <span className="logo">Z</span>
          <div>
            <div className="dim">{t("Software Update")}</div>
            <h3>{t("Zorv {version} is available", { version: shortVersion(info.version) })}</h3>
            <div className="dim">
              <span
                title={t("You have {current}.", { current: shortVersion(current) })}
                aria-label={t("You have {current}.", { current: shortVersion(current) })}
              >
                {shortVersion(current)}
              </span>{" "}
              → {shortVersion(info.version)}
              {released && <> · {t("Released {date}", { date: released })}</>}
            </div>
          </div>
        </div>
        <Notes releases={releases} />
        {state.kind === "available" && anyActive && (
          <div className="dim note-line">
            <Info aria-hidden strokeWidth={1.75} />
            {t("Running downloads stop for the restart and continue in the new version.")}
          </div>
        )}
      </>
    );
    if (state.kind === "available") {
      footerRight = (
        <>
          <button className="btn" onClick={close}>
            {t("Later")}
          </button>
          <button className="btn primary" autoFocus onClick={() => void install(info)}>
            {t("Update and Restart")}
          </button>
        </>
      );
    } else {
      const installing = progress?.installing === true;
      const pct =
        !installing && progress?.total ? Math.min(100, Math.floor((progress.downloaded / progress.total) * 100)) : null;
      const title = installing ? t("Installing… Zorv restarts by itself.") : t("Downloading update…");
      const rate = speed.current.rate;
      footerLeft = (
        <div className="update-progress">
          <div>
            {title} {pct !== null && <b>{pct}%</b>}
          </div>
          <div
            role="progressbar"
            aria-label={title}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={pct ?? undefined}
          >
            <ProgressBar slim value={pct === null ? null : Math.max(2, pct)} />
          </div>
          {!installing && progress && (
            <div className="dim">
              {t("{done} of {total}", {
                done: formatSize(progress.downloaded),
                total: progress.total === null ? "?" : formatSize(progress.total),
              })}
              {rate !== null && ` · ${formatSpeed(rate)}`}
            </div>
          )}
        </div>
      );
      footerRight = canCancel ? (
        <button className="btn" onClick={cancel}>
          {t("Cancel")}
        </button>
      ) : null;
    }
  }
  return (
    <DialogFrame
      uid={modal.uid}
      title={t("Software Update")}
      width={wide ? 540 : 380}
      onClose={onClose}
      footerLeft={footerLeft}
      footerRight={footerRight ?? <span />}
    >
      <div className={state.kind === "installing" && !canCancel ? "busy" : undefined}>{body}</div>
    </DialogFrame>
  );
}

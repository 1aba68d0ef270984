import { useEffect, useRef, useState } from "react";
import { invoke } from "../backend/backend";
import { DialogFrame } from "../controls/DialogFrame";
import { ProgressBar } from "../controls/ProgressBar";
import { Spinner } from "../controls/Spinner";
import { offersUpdates, useAppInfo } from "../lib/buildFacts";
import { chooseSaveFile } from "../lib/choosers";
import { runCommand } from "../lib/errors";
import { fileKind } from "../lib/files";
import { formatDateTime, formatPercent, formatSize, progressPercent, shortVersion, statusText, translateKnownName } from "../lib/format";
import { mark, t } from "../lib/i18n";
import { getState, store, useStore, type ModalKind, type ModalOf } from "../store";
import type { DownloadDetail } from "../types";
import { actions } from "./actions";
// The program's own icon, the drawing its desktop entry and windows carry.
import appIcon from "../../../packaging/icons/zorv.svg";

interface DialogProps<K extends ModalKind> {
  modal: ModalOf<K>;
  close: () => void;
}

export function AboutDialog({ modal, close }: DialogProps<"about">) {
  const info = useAppInfo();
  const version = info?.version ?? "";
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState("");
  const check = async () => {
    setChecking(true);
    setResult("");
    try {
      const info = (await invoke("pending_update")) ?? (await invoke("check_for_update"));
      if (info) {
        close();
        if (!getState().modals.some((m) => m.kind === "update")) store.openModal({ kind: "update", info });
      } else setResult(t("You're up to date"));
    } catch {
      setResult(t("Could not check for updates."));
    } finally {
      setChecking(false);
    }
  };
  return (
    <DialogFrame uid={modal.uid} title={t("About Zorv")} width={340} onClose={close}>
      <div className="about">
        <img className="about-icon" src={appIcon} width={64} height={64} alt="" />
        <div className="about-name">Zorv</div>
        <div className="dim">{t("Version {version}", { version: shortVersion(version) })}</div>
        {offersUpdates(info) && (
          <>
            <button className="btn" disabled={checking} onClick={() => void check()}>
              {checking ? t("Checking for updates…") : t("Check for Updates…")}
            </button>
            <div className="dim">{result}</div>
          </>
        )}
      </div>
    </DialogFrame>
  );
}

type Format = "txt" | "ef2" | "json";
const FORMATS: [Format, string, string][] = [
  ["txt", mark("Text file (.txt)"), mark("one address per line")],
  ["ef2", mark("EF2 list (.ef2)"), mark("addresses with referer, user agent and cookies")],
  ["json", mark("Zorv JSON (.json)"), mark("everything, including folders and descriptions")],
];

/** A path without an extension gets the format's. */
export function exportPath(path: string, format: string): string {
  return /\.[A-Za-z0-9]+$/.test(path) ? path : `${path}.${format}`;
}

export function ExportDialog({ modal, close }: DialogProps<"export">) {
  const ids = (modal.ids as number[] | undefined) ?? [];
  const total = useStore((s) => Object.keys(s.downloads).length);
  const [format, setFormat] = useState<Format>("txt");
  const [selected, setSelected] = useState(ids.length > 0);
  const [path, setPath] = useState("");
  const browse = async () => {
    const chosen = await chooseSaveFile({
      title: t("Export download list"),
      defaultPath: path || `zorv-downloads.${format}`,
      filters: [{ name: format.toUpperCase(), extensions: [format] }],
    });
    if (chosen) setPath(chosen);
    return chosen;
  };
  const run = async () => {
    if (!path.trim()) return void (await browse());
    const n = await runCommand(
      invoke("export_list", { path: exportPath(path.trim(), format), format, ids: selected ? ids : [] }),
      "Export failed",
    );
    if (n === undefined) return;
    store.toast(n === 1 ? t("Exported {n} download.", { n }) : t("Exported {n} downloads.", { n }));
    close();
  };
  return (
    <DialogFrame
      uid={modal.uid}
      title={t("Export download list")}
      width={480}
      onClose={close}
      footerRight={
        <>
          <button className="btn" onClick={close}>
            {t("Cancel")}
          </button>
          <button className="btn primary" onClick={() => void run()}>
            {t("Export")}
          </button>
        </>
      }
    >
      <fieldset>
        <legend>{t("Format")}</legend>
        {FORMATS.map(([id, label, hint]) => (
          <label key={id} className="check">
            <input type="radio" name="format" checked={format === id} onChange={() => setFormat(id)} /> {t(label)}
            <span className="dim"> — {t(hint)}</span>
          </label>
        ))}
      </fieldset>
      <fieldset>
        <legend>{t("Downloads")}</legend>
        <label className="check">
          <input type="radio" name="which" checked={!selected} onChange={() => setSelected(false)} /> {t("All downloads ({n})", { n: total })}
        </label>
        <label className="check">
          <input type="radio" name="which" checked={selected} disabled={ids.length === 0} onChange={() => setSelected(true)} />{" "}
          {t("Selected downloads ({n})", { n: ids.length })}
        </label>
      </fieldset>
      <label className="field">
        {t("Save to:")}
        <span className="pw-buttons">
          <input style={{ flex: 1 }} placeholder={t("Choose a file…")} value={path} onChange={(e) => setPath(e.target.value)} />
          <button className="btn" onClick={() => void browse()}>
            {t("Browse…")}
          </button>
        </span>
      </label>
    </DialogFrame>
  );
}

export function PropertiesDialog({ modal, close }: DialogProps<"properties">) {
  const id = modal.id as number;
  const live = useStore((s) => s.downloads[id]);
  const categories = useStore((s) => s.settings?.categories ?? []);
  const [d, setD] = useState<DownloadDetail | null>(null);
  const [form, setForm] = useState({ url: "", referer: "", description: "", category: "", user: "", password: "", conns: 8, limitOn: false, limit: 256 });
  const [saving, setSaving] = useState(false);
  const loaded = useRef(false);
  useEffect(() => {
    void runCommand(invoke("get_download", { id }), "Could not load the download").then((answer) => {
      if (!answer) return close();
      loaded.current = true;
      setD(answer);
      setForm({
        url: answer.url,
        referer: answer.referer ?? "",
        description: answer.description ?? "",
        category: answer.category,
        user: typeof answer.user === "string" ? answer.user : "",
        password: "",
        conns: answer.maxConnections,
        limitOn: answer.speedLimit !== null,
        limit: answer.speedLimit ?? 256,
      });
    });
  }, [id]); // eslint-disable-line react-hooks/exhaustive-deps
  const name = live?.fileName ?? d?.fileName;
  const set = (patch: Partial<typeof form>) => setForm({ ...form, ...patch });
  const save = async () => {
    if (!d) return;
    setSaving(true);
    const patch: Record<string, unknown> = {
      referer: form.referer.trim() || null,
      description: form.description,
      category: form.category,
      user: form.user || null,
      maxConnections: form.conns,
      speedLimit: form.limitOn ? form.limit : null,
    };
    if (form.url.trim() !== d.url) patch.url = form.url.trim();
    if (form.password) patch.password = form.password;
    const ok = await runCommand(invoke("update_download", { id, patch }), "Could not save");
    setSaving(false);
    if (ok) close();
  };
  const pct = d ? progressPercent(d) : null;
  return (
    <DialogFrame
      uid={modal.uid}
      title={name ? t("Properties — {name}", { name }) : t("Properties")}
      width={580}
      onClose={close}
      footerLeft={
        <button className="btn" onClick={() => void actions.moveRename(id)}>
          {t("Move/Rename…")}
        </button>
      }
      footerRight={
        <>
          <button className="btn" onClick={close}>
            {t("Cancel")}
          </button>
          <button className="btn primary" disabled={!d || saving} onClick={() => void save()}>
            {t("OK")}
          </button>
        </>
      }
    >
      {!d ? (
        <Spinner size={24} />
      ) : (
        <div className="props">
          <div className="pw-head">
            <span className={`kind-icon big kind-${fileKind(d.fileName)}`} aria-hidden />
            <div>
              <div className="pw-name selectable">{d.fileName}</div>
              <div className="dim selectable">{d.saveDir}</div>
            </div>
          </div>
          <label className="field">
            {t("Category:")}
            <select value={form.category} onChange={(e) => set({ category: e.target.value })}>
              {categories.map((c) => (
                <option key={c.id} value={c.id}>
                  {translateKnownName(c.name)}
                </option>
              ))}
            </select>
          </label>
          <label className="field">
            {t("Address:")}
            <input spellCheck={false} value={form.url} onChange={(e) => set({ url: e.target.value })} />
          </label>
          {d.finalUrl && d.finalUrl !== d.url && <div className="dim">{t("Redirected to {url}", { url: d.finalUrl })}</div>}
          <label className="field">
            {t("Referer:")}
            <input placeholder={t("(none)")} value={form.referer} onChange={(e) => set({ referer: e.target.value })} />
          </label>
          <label className="field">
            {t("Description:")}
            <input value={form.description} onChange={(e) => set({ description: e.target.value })} />
          </label>
          <label className="field">
            {t("Login:")}
            <span className="pw-buttons">
              <input value={form.user} onChange={(e) => set({ user: e.target.value })} />
              <input
                type="password"
                placeholder={d.user ? t("(unchanged)") : t("password")}
                value={form.password}
                onChange={(e) => set({ password: e.target.value })}
              />
            </span>
          </label>
          <div className="cw-grid">
            <span className="dim">{t("Size:")}</span>
            <span>{typeof d.size === "number" ? formatSize(d.size) : t("Unknown")}</span>
            <span className="dim">{t("Status:")}</span>
            <span>
              {statusText(d)}
              {d.status !== "completed" && d.status !== "downloading" && pct !== null ? ` (${formatPercent(pct)})` : ""}
            </span>
            <span className="dim">{t("Added:")}</span>
            <span>{formatDateTime(d.addedAt)}</span>
            <span className="dim">{t("Last try:")}</span>
            <span>{d.lastTryAt ? formatDateTime(d.lastTryAt) : t("Never")}</span>
            <span className="dim">{t("Resume:")}</span>
            <span>{d.resumable === null ? t("Unknown") : d.resumable ? t("Yes") : t("No")}</span>
            <span className="dim">{t("Type:")}</span>
            <span>
              {d.mime ?? d.kind.toUpperCase()}
              {typeof d.mediaLabel === "string" && d.mediaLabel ? ` · ${d.mediaLabel}` : ""}
            </span>
          </div>
          <div className="pw-buttons">
            {t("Connections:")}
            <select value={form.conns} onChange={(e) => set({ conns: Number(e.target.value) })}>
              {Array.from({ length: 32 }, (_, i) => i + 1).map((n) => (
                <option key={n}>{n}</option>
              ))}
            </select>
            <label className="check">
              <input type="checkbox" checked={form.limitOn} onChange={(e) => set({ limitOn: e.target.checked })} /> {t("Limit this file to")}
            </label>
            <input
              className="numberbox"
              type="number"
              min={1}
              max={1000000}
              disabled={!form.limitOn}
              value={form.limit}
              onChange={(e) => set({ limit: Math.min(1000000, Math.max(1, Number(e.target.value) || 1)) })}
            />
            KB/s
          </div>
        </div>
      )}
    </DialogFrame>
  );
}

const COUNTDOWN_TEXTS: Record<string, [string, string]> = {
  exit: [mark("Zorv will quit in {n} second."), mark("Zorv will quit in {n} seconds.")],
  shutdown: [mark("The computer will shut down in {n} second."), mark("The computer will shut down in {n} seconds.")],
  sleep: [mark("The computer will go to sleep in {n} second."), mark("The computer will go to sleep in {n} seconds.")],
  hibernate: [mark("The computer will hibernate in {n} second."), mark("The computer will hibernate in {n} seconds.")],
};

export function CountdownDialog() {
  const countdown = useStore((s) => s.countdown);
  const first = useRef<number | null>(null);
  if (!countdown) {
    first.current = null;
    return null;
  }
  const texts = COUNTDOWN_TEXTS[countdown.action];
  if (!texts) return null;
  first.current ??= Math.max(1, countdown.secondsLeft);
  const n = countdown.secondsLeft;
  const [before, after] = t(n === 1 ? texts[0] : texts[1]).split("{n}");
  const cancel = () => {
    store.setCountdown(null);
    void runCommand(invoke("cancel_when_done"), "Could not cancel");
  };
  return (
    <DialogFrame
      uid={-1}
      aboveStack
      title={t("Downloads finished")}
      width={420}
      onClose={cancel}
      footerRight={
        <button className="btn primary" autoFocus onClick={cancel}>
          {t("Cancel")}
        </button>
      }
    >
      <p>
        {before}
        <b>{n}</b>
        {after}
      </p>
      <p className="dim">{t("“{name}” has finished.", { name: translateKnownName(countdown.queueName) })}</p>
      <ProgressBar value={(n / first.current) * 100} state="paused" tall />
    </DialogFrame>
  );
}

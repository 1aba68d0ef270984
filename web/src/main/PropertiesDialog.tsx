import { useEffect, useRef, useState } from "react";
import { invoke } from "../backend/backend";
import { DialogFrame } from "../controls/DialogFrame";
import { Spinner } from "../controls/Spinner";
import { runCommand } from "../lib/errors";
import { fileKind } from "../lib/files";
import {
  formatDateTime,
  formatPercent,
  formatSize,
  progressPercent,
  statusText,
  translateKnownName,
} from "../lib/format";
import { t } from "../lib/i18n";
import { useStore, type ModalOf } from "../store";
import type { DownloadDetail } from "../types";
import { actions } from "./actions";

export function PropertiesDialog({ modal, close }: { modal: ModalOf<"properties">; close: () => void }) {
  const id = modal.id as number;
  const live = useStore((s) => s.downloads[id]);
  const categories = useStore((s) => s.settings?.categories ?? []);
  const [d, setD] = useState<DownloadDetail | null>(null);
  const [form, setForm] = useState({
    url: "",
    referer: "",
    description: "",
    category: "",
    user: "",
    password: "",
    conns: 8,
    limitOn: false,
    limit: 256,
  });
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
          {d.finalUrl && d.finalUrl !== d.url && (
            <div className="dim">{t("Redirected to {url}", { url: d.finalUrl })}</div>
          )}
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
              <input type="checkbox" checked={form.limitOn} onChange={(e) => set({ limitOn: e.target.checked })} />{" "}
              {t("Limit this file to")}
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
            {t("KB/s")}
          </div>
        </div>
      )}
    </DialogFrame>
  );
}

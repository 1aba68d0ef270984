import { useState } from "react";
import { invoke } from "../backend/backend";
import { DialogFrame } from "../controls/DialogFrame";
import { chooseSaveFile } from "../lib/choosers";
import { runCommand } from "../lib/errors";
import { mark, t, tn } from "../lib/i18n";
import { store, useStore, type ModalOf } from "../store";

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

export function ExportDialog({ modal, close }: { modal: ModalOf<"export">; close: () => void }) {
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
    store.toast(tn(n, { one: "Exported {n} download.", other: "Exported {n} downloads." }));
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
          <input type="radio" name="which" checked={!selected} onChange={() => setSelected(false)} />{" "}
          {t("All downloads ({n})", { n: total })}
        </label>
        <label className="check">
          <input
            type="radio"
            name="which"
            checked={selected}
            disabled={ids.length === 0}
            onChange={() => setSelected(true)}
          />{" "}
          {t("Selected downloads ({n})", { n: ids.length })}
        </label>
      </fieldset>
      <label className="field">
        {t("Save to:")}
        <span className="pw-buttons">
          <input
            style={{ flex: 1 }}
            placeholder={t("Choose a file…")}
            value={path}
            onChange={(e) => setPath(e.target.value)}
          />
          <button className="btn" onClick={() => void browse()}>
            {t("Browse…")}
          </button>
        </span>
      </label>
    </DialogFrame>
  );
}

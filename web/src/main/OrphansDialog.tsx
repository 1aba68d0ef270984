import { FolderOpen } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { invoke } from "../backend/backend";
import { DialogFrame } from "../controls/DialogFrame";
import { Spinner } from "../controls/Spinner";
import { runCommand } from "../lib/errors";
import { splitPath } from "../lib/files";
import { formatDate, formatSize } from "../lib/format";
import { t, tn } from "../lib/i18n";
import { store, type ModalOf } from "../store";
import type { OrphanPart } from "../types";

export function OrphansDialog({ modal, close }: { modal: ModalOf<"orphans">; close: () => void }) {
  const [items, setItems] = useState<OrphanPart[]>([]);
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const [scanning, setScanning] = useState(false);
  const [deleting, setDeleting] = useState(false);

  const scan = useCallback(async () => {
    setItems([]);
    setScanning(true);
    const found = await runCommand(invoke("find_orphan_parts"), "Could not scan the download folders");
    setScanning(false);
    setItems(found ?? []);
    setTicked(new Set((found ?? []).map((o) => o.path)));
  }, []);
  useEffect(() => void scan(), [scan]);

  const total = items.reduce((n, o) => n + o.size, 0);
  const chosen = items.filter((o) => ticked.has(o.path));
  const chosenSize = chosen.reduce((n, o) => n + o.size, 0);
  const flip = (path: string) => {
    const next = new Set(ticked);
    if (!next.delete(path)) next.add(path);
    setTicked(next);
  };
  const remove = () => {
    const n = chosen.length;
    const size = formatSize(chosenSize);
    store.openModal({
      kind: "confirm",
      title: t("Delete leftover files"),
      message: tn(
        n,
        {
          one: "Delete {n} partial file ({size})? It cannot be resumed afterwards.",
          other: "Delete {n} partial files ({size})? They cannot be resumed afterwards.",
        },
        { size },
      ),
      okLabel: t("Delete"),
      onOk: async () => {
        setDeleting(true);
        const deleted = await runCommand(
          invoke("delete_orphan_parts", { paths: chosen.map((o) => o.path) }),
          "Could not delete the files",
        );
        setDeleting(false);
        if (deleted === undefined) return;
        store.toast(
          tn(deleted, { one: "Deleted {n} leftover partial file.", other: "Deleted {n} leftover partial files." }),
        );
        void scan();
      },
    });
  };
  const count = tn(items.length, { one: "{n} item", other: "{n} items" });
  return (
    <DialogFrame
      uid={modal.uid}
      title={t("Leftover partial files")}
      icon={<FolderOpen aria-hidden strokeWidth={1.75} />}
      width={640}
      onClose={close}
      footerLeft={
        <span className="pw-buttons">
          <button className="btn" disabled={scanning || deleting} onClick={() => void scan()}>
            {t("Rescan")}
          </button>
          <span className="dim">
            {t("{items}, {size} · {selected} ({selSize})", {
              items: count,
              size: formatSize(total),
              selected: tn(chosen.length, { other: "{n} selected" }),
              selSize: formatSize(chosenSize),
            })}
          </span>
        </span>
      }
      footerRight={
        <>
          <button className="btn" onClick={close}>
            {t("Close")}
          </button>
          <button className="btn primary danger" disabled={chosen.length === 0 || deleting} onClick={remove}>
            {t("Delete selected")}
          </button>
        </>
      }
    >
      <div className="dim">
        {t(
          "Temp files (.zorvpart) and stream work folders in the download and category folders that no download in the list uses.",
        )}
      </div>
      {scanning ? (
        <div className="pw-buttons">
          <Spinner /> {t("Scanning…")}
        </div>
      ) : items.length === 0 ? (
        <div className="dim">{t("No leftover partial files.")}</div>
      ) : (
        <table className="orphans">
          <thead>
            <tr>
              <th>
                <input
                  type="checkbox"
                  aria-label={t("Select all")}
                  checked={chosen.length === items.length}
                  onChange={(e) => setTicked(new Set(e.target.checked ? items.map((o) => o.path) : []))}
                />
              </th>
              <th>{t("File")}</th>
              <th>{t("Size")}</th>
              <th>{t("Modified")}</th>
            </tr>
          </thead>
          <tbody>
            {items.map((o) => {
              const { dir, name } = splitPath(o.path);
              return (
                <tr key={o.path} title={o.path} onMouseDown={() => flip(o.path)}>
                  <td>
                    <input type="checkbox" readOnly checked={ticked.has(o.path)} />
                  </td>
                  <td>
                    {name} <span className="dim">— {dir}</span>
                  </td>
                  <td>{formatSize(o.size)}</td>
                  <td>{formatDate(o.modified)}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </DialogFrame>
  );
}

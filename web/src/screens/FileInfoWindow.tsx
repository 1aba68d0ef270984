import { useEffect, useRef, useState } from "react";
import { invoke } from "../backend/backend";
import type { ScreenProps } from "../frame/screens";
import { errorText, runCommand } from "../lib/errors";
import { chooseFolder } from "../lib/choosers";
import { formatSize } from "../lib/format";
import { useEscapeKey, useFitWindowHeight } from "../lib/hooks";
import { t } from "../lib/i18n";
import { closeCurrentWindow, setWindowTitle } from "../lib/window";
import { store } from "../store";

interface PendingView {
  id: number;
  url: string;
  fileName?: string | null;
  size?: number | null;
}

interface Probed {
  fileName?: string;
  size?: number | null;
  saveDir?: string;
  category?: string;
  warning?: string | null;
}

// An address waiting to become a download: the user sees what the server said about it, may
// change the name and folder, and starts it now, keeps it for later or drops it.
export default function FileInfoWindow({ pendingId = 0 }: ScreenProps) {
  const [view, setView] = useState<PendingView | null>(null);
  const [probed, setProbed] = useState<Probed | null>(null);
  const [name, setName] = useState("");
  const [folder, setFolder] = useState("");
  const [busy, setBusy] = useState(false);
  // What the user typed is never overwritten by an answer that arrives later.
  const touched = useRef({ name: false, folder: false });
  const rootRef = useRef<HTMLDivElement>(null);
  useFitWindowHeight(rootRef);

  useEffect(() => {
    setWindowTitle(t("Download File Info"));
    invoke<PendingView>("get_pending", { id: pendingId }).then(
      (found) => {
        setView(found);
        if (!touched.current.name && found.fileName) setName(found.fileName);
      },
      (error: unknown) => store.toast(t("{what}: {error}", { what: t("This address is no longer waiting"), error: errorText(error) }), "error"),
    );
    invoke<Probed>("probe_pending", { id: pendingId }).then(
      (found) => {
        setProbed(found);
        if (!touched.current.name && found.fileName) setName(found.fileName);
        if (!touched.current.folder && found.saveDir) setFolder(found.saveDir);
      },
      () => undefined,
    );
  }, [pendingId]);

  const cancel = async () => {
    await runCommand(invoke<null>("cancel_pending", { id: pendingId }));
    await closeCurrentWindow();
  };
  useEscapeKey(() => void cancel());

  const confirm = async (startNow: boolean) => {
    if (!view || busy) return;
    setBusy(true);
    const req = {
      url: view.url,
      startNow,
      ...(name.trim() ? { fileName: name.trim() } : {}),
      ...(folder.trim() ? { saveDir: folder.trim() } : {}),
      ...(probed?.category ? { category: probed.category } : {}),
    };
    const answer = await runCommand(invoke<unknown>("confirm_pending", { id: pendingId, req }), "Could not add the address");
    setBusy(false);
    if (answer !== undefined) await closeCurrentWindow();
  };

  const browse = async () => {
    const chosen = await chooseFolder(folder || undefined);
    if (chosen) {
      touched.current.folder = true;
      setFolder(chosen);
    }
  };

  const size = probed?.size ?? view?.size;
  return (
    <div className="complete-window fileinfo-window" ref={rootRef}>
      <div className="cw-grid">
        <span className="dim">{t("Address")}</span>
        <span className="selectable ellipsis">{view?.url ?? "…"}</span>
        <span className="dim">{t("Size")}</span>
        <span>{size != null ? formatSize(size) : probed ? t("Unknown") : "…"}</span>
      </div>
      {probed?.warning && <div className="hint">{probed.warning}</div>}
      <label className="field">
        {t("File name")}
        <input
          aria-label={t("File name")}
          spellCheck={false}
          value={name}
          onChange={(e) => {
            touched.current.name = true;
            setName(e.target.value);
          }}
        />
      </label>
      <label className="field">
        {t("Save to:")}
        <span className="pw-buttons">
          <input
            aria-label={t("Folder")}
            spellCheck={false}
            style={{ flex: 1 }}
            value={folder}
            onChange={(e) => {
              touched.current.folder = true;
              setFolder(e.target.value);
            }}
          />
          <button className="btn" onClick={() => void browse()}>
            …
          </button>
        </span>
      </label>
      <div className="pw-buttons">
        <button className="btn" onClick={() => void cancel()}>
          {t("Cancel")}
        </button>
        <span className="spacer" />
        <button className="btn" disabled={!view || busy} onClick={() => void confirm(false)}>
          {t("Download Later")}
        </button>
        <button className="btn primary" autoFocus disabled={!view || busy} onClick={() => void confirm(true)}>
          {t("Start Download")}
        </button>
      </div>
    </div>
  );
}

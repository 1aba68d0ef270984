import { useEffect, useRef, useState } from "react";
import { backend, invoke } from "../backend/backend";
import type { ScreenProps } from "../frame/screens";
import { errorText, runCommand } from "../lib/errors";
import { chooseFile } from "../lib/choosers";
import { fileKind } from "../lib/files";
import { formatSize } from "../lib/format";
import { useFitWindowHeight, useEscapeKey } from "../lib/hooks";
import { t } from "../lib/i18n";
import { patchSettings } from "../lib/settings";
import { closeCurrentWindow, setWindowTitle } from "../lib/window";
import { store } from "../store";
import type { DownloadDetail } from "../types";

export default function CompleteWindow({ id = 0 }: ScreenProps) {
  const [detail, setDetail] = useState<DownloadDetail | null>(null);
  const [dontShow, setDontShow] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  useFitWindowHeight(rootRef);

  useEffect(() => {
    setWindowTitle(t("Download complete"));
    invoke<DownloadDetail>("get_download", { id }).then(setDetail, (error: unknown) =>
      store.toast(t("{what}: {error}", { what: t("This download is no longer in the list"), error: errorText(error) }), "error"),
    );
  }, [id]);

  // Every way out runs its command, then saves "don't show again", then closes.
  const finish = async (command?: () => Promise<unknown>) => {
    if (command) await command();
    if (dontShow) await patchSettings({ showCompleteDialog: false });
    await closeCurrentWindow();
  };
  useEscapeKey(() => void finish());

  const openWith = async () => {
    const app = await chooseFile({ title: t("Choose an application") });
    if (app) await finish(() => runCommand(backend.openWith(id, app)));
  };

  return (
    <div className="complete-window" ref={rootRef}>
      <div className="pw-head">
        <span className={`kind-icon big kind-${fileKind(detail?.fileName ?? "")}`} aria-hidden />
        <div>
          <div className="pw-name selectable">{detail?.fileName ?? "…"}</div>
          <div className="ok">
            {t("Download complete")} <span className="dim">{detail ? formatSize(detail.size ?? detail.downloaded) : ""}</span>
          </div>
        </div>
      </div>
      <div className="cw-grid">
        <span className="dim">{t("Address")}</span>
        <span className="selectable ellipsis">{detail?.url ?? ""}</span>
        <span className="dim">{t("Folder")}</span>
        <span className="selectable ellipsis">{detail?.saveDir ?? ""}</span>
      </div>
      <label className="check">
        <input type="checkbox" checked={dontShow} onChange={(e) => setDontShow(e.target.checked)} /> {t("Don't show again")}
      </label>
      <div className="pw-buttons">
        <button className="btn" onClick={() => void finish()}>
          {t("Close")}
        </button>
        <span className="spacer" />
        <button className="btn" disabled={!detail} onClick={() => void finish(() => runCommand(backend.openFolder(id)))}>
          {t("Open Folder")}
        </button>
        <button className="btn" disabled={!detail} onClick={() => void openWith()}>
          {t("Open With…")}
        </button>
        <button className="btn primary" autoFocus disabled={!detail} onClick={() => void finish(() => runCommand(backend.openFile(id)))}>
          {t("Open")}
        </button>
      </div>
    </div>
  );
}

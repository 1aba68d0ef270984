import { useEffect, useRef, useState } from "react";
import { backend, invoke } from "../backend/backend";
import type { ScreenProps } from "../frame/screenProps";
import { errorText } from "../lib/errors";
import { chooseFile } from "../lib/choosers";
import { fileKind } from "../lib/files";
import { formatSize } from "../lib/format";
import { useBackendEvent, useEscapeKey, useFitWindowHeight } from "../lib/hooks";
import { mark, t } from "../lib/i18n";
import { patchSettings } from "../lib/settings";
import { closeCurrentWindow, setWindowTitle } from "../lib/window";
import type { DownloadDetail } from "../types";

export default function CompleteWindow({ id = 0 }: ScreenProps) {
  const [detail, setDetail] = useState<DownloadDetail | null>(null);
  const [dontShow, setDontShow] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  useFitWindowHeight(rootRef);

  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    setWindowTitle(t("Download complete"));
    // A download deleted before this window came up: there is nothing left to show.
    invoke("get_download", { id }).then(setDetail, () => void closeCurrentWindow());
  }, [id]);

  // The window goes with its download, whoever deleted it.
  useBackendEvent("downloads-changed", (p) => {
    if (p.removed.includes(id)) void closeCurrentWindow();
  });

  // Every way out runs its command, then saves "don't show again", then closes. A command that
  // fails keeps the window open with its reason: the window would take a notice away with it.
  const finish = async (command?: () => Promise<unknown>, what?: string) => {
    if (command) {
      try {
        await command();
      } catch (error) {
        setFailure(t("{what}: {error}", { what: t(what ?? "Error"), error: errorText(error) }));
        return;
      }
    }
    if (dontShow) await patchSettings({ showCompleteDialog: false });
    await closeCurrentWindow();
  };
  useEscapeKey(() => void finish());

  const openWith = async () => {
    const app = await chooseFile({ title: t("Choose an application") });
    if (app) await finish(() => backend.openWith(id, app), mark("Could not open the file"));
  };

  return (
    <div className="complete-window" ref={rootRef}>
      <div className="pw-head">
        <span className={`kind-icon big kind-${fileKind(detail?.fileName ?? "")}`} aria-hidden />
        <div>
          <div className="pw-name selectable">{detail?.fileName ?? "…"}</div>
          <div className="ok">
            {t("Download complete")}{" "}
            <span className="dim">{detail ? formatSize(detail.size ?? detail.downloaded) : ""}</span>
          </div>
        </div>
      </div>
      <div className="cw-grid">
        <span className="dim">{t("Address")}</span>
        <span className="selectable ellipsis">{detail?.url ?? ""}</span>
        <span className="dim">{t("Folder")}</span>
        <span className="selectable ellipsis">{detail?.saveDir ?? ""}</span>
      </div>
      {failure && (
        <p className="err cw-failure" role="alert">
          {failure}
        </p>
      )}
      <label className="check">
        <input type="checkbox" checked={dontShow} onChange={(e) => setDontShow(e.target.checked)} />{" "}
        {t("Don't show again")}
      </label>
      <div className="pw-buttons">
        <button className="btn" onClick={() => void finish()}>
          {t("Close")}
        </button>
        <span className="spacer" />
        <button
          className="btn"
          disabled={!detail}
          onClick={() => void finish(() => backend.openFolder(id), mark("Could not open the folder"))}
        >
          {t("Open Folder")}
        </button>
        <button className="btn" disabled={!detail} onClick={() => void openWith()}>
          {t("Open With…")}
        </button>
        <button
          className="btn primary"
          autoFocus
          disabled={!detail}
          onClick={() => void finish(() => backend.openFile(id), mark("Could not open the file"))}
        >
          {t("Open")}
        </button>
      </div>
    </div>
  );
}

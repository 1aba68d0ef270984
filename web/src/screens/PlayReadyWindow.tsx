import { useEffect, useRef, useState } from "react";
import { backend, invoke } from "../backend/backend";
import type { ScreenProps } from "../frame/screenProps";
import { errorText, runCommand } from "../lib/errors";
import { fileKind } from "../lib/files";
import { useEscapeKey } from "../lib/hooks";
import { t } from "../lib/i18n";
import { closeCurrentWindow, setWindowTitle } from "../lib/window";
import { store } from "../store";
import type { DownloadDetail } from "../types";
import "../player/player.css";

// Says that a download which plays while it downloads has enough on disk to start.
export default function PlayReadyWindow({ id = 0 }: ScreenProps) {
  const [detail, setDetail] = useState<DownloadDetail | null>(null);
  const playRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    setWindowTitle(t("Ready to play"));
    invoke("get_download", { id }).then(setDetail, (error: unknown) =>
      store.toast(
        t("{what}: {error}", { what: t("This download is no longer in the list"), error: errorText(error) }),
        "error",
      ),
    );
  }, [id]);
  useEffect(() => {
    if (detail) playRef.current?.focus();
  }, [detail]);
  useEscapeKey(() => void closeCurrentWindow());

  return (
    <div className="playready-window">
      <span className={`kind-icon big kind-${fileKind(detail?.fileName ?? "")}`} aria-hidden />
      <div className="pr-text">
        <div className="pr-name selectable ellipsis">{detail?.fileName ?? "…"}</div>
        <div className="pr-ready">{t("Ready to play")}</div>
        <div className="dim">{t("The rest keeps downloading while it plays.")}</div>
      </div>
      <div className="pr-buttons">
        <button type="button" className="btn" onClick={() => void closeCurrentWindow()}>
          {t("Not now")}
        </button>
        <button
          type="button"
          className="btn primary"
          ref={playRef}
          autoFocus
          disabled={!detail}
          onClick={() => void runCommand(backend.playDownload(id))}
        >
          {t("Play")}
        </button>
      </div>
    </div>
  );
}

import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { invoke, inShell, windowLabel, windowOp } from "../backend/backend";
import { useBackendEvent } from "../lib/hooks";
import { ProgressBar } from "../controls/ProgressBar";
import { Spinner } from "../controls/Spinner";
import { errorText } from "../lib/errors";
import { formatSize, shortVersion } from "../lib/format";
import { t } from "../lib/i18n";
import type { UpdateInfo, UpdateProgress } from "../types";
import { lockView, type ServiceLock } from "./serviceLock";

const MIN_CHECKING_MS = 600;

export function ServiceLockOverlay() {
  const [lock, setLock] = useState<ServiceLock | null>(null);
  const [pending, setPending] = useState<UpdateInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [installError, setInstallError] = useState<string | null>(null);
  const [label, setLabel] = useState("main");
  const card = useRef<HTMLDivElement>(null);

  useEffect(() => {
    void windowLabel().then(setLabel, () => undefined);
    invoke("service_lock").then(setLock, () => undefined);
  }, []);
  useBackendEvent("service-lock-changed", setLock);
  useBackendEvent("update-available", setPending);
  useBackendEvent("update-progress", setProgress);

  const locked = lock?.locked === true;
  useEffect(() => {
    if (!locked) return;
    invoke("pending_update").then(
      (u) => u && setPending(u),
      () => undefined,
    );
    // Nothing under the card may take a pointer, the focus or a key while work is paused.
    const root = document.getElementById("root");
    root?.setAttribute("inert", "");
    (document.activeElement as HTMLElement | null)?.blur();
    // No page shortcut may run under the card; keys inside it keep their default (Tab, Enter, Space).
    const stop = (e: KeyboardEvent) => {
      e.stopImmediatePropagation();
      if (!card.current?.contains(e.target as Node)) e.preventDefault();
    };
    window.addEventListener("keydown", stop, true);
    window.addEventListener("keyup", stop, true);
    window.addEventListener("keypress", stop, true);
    return () => {
      root?.removeAttribute("inert");
      window.removeEventListener("keydown", stop, true);
      window.removeEventListener("keyup", stop, true);
      window.removeEventListener("keypress", stop, true);
    };
  }, [locked]);

  const view = lockView(lock, pending !== null);
  useEffect(() => {
    if (view) card.current?.querySelector<HTMLElement>("[data-focus='true']")?.focus();
  }, [view?.focus, locked]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!view || !lock) return null;

  const checkAgain = async () => {
    setChecking(true);
    const started = Date.now();
    await invoke("check_service_status").then(setLock, () => undefined);
    await invoke("check_for_update").then(
      (u) => u && setPending(u),
      () => undefined,
    );
    setTimeout(() => setChecking(false), Math.max(0, started + MIN_CHECKING_MS - Date.now()));
  };
  const install = async () => {
    setProgress(null);
    setInstallError(null);
    setInstalling(true);
    try {
      await invoke("install_update");
    } catch (error) {
      setInstallError(errorText(error));
      setInstalling(false);
    }
  };
  const openUpdateUrl = () => {
    if (!lock.updateUrl) return;
    if (inShell()) void windowOp("openUrl", { url: lock.updateUrl }).catch(() => undefined);
    else window.open(lock.updateUrl, "_blank");
  };

  const barValue =
    !progress || !progress.total || progress.installing
      ? null
      : Math.min(100, (progress.downloaded / progress.total) * 100);
  // Drawn outside the page's root, which is made inert while locked.
  return createPortal(
    <div className="lock-overlay" role="alertdialog" aria-modal="true" aria-label={view.title} ref={card}>
      <div
        className="lock-strip"
        onMouseDown={(e) => e.target === e.currentTarget && void windowOp("startDragging").catch(() => undefined)}
      >
        {label === "main" && (
          <>
            <button className="winbtn" title={t("Minimize")} onClick={() => void windowOp("minimize")}>
              —
            </button>
            <button className="winbtn close" title={t("Close")} onClick={() => void windowOp("close")}>
              ×
            </button>
          </>
        )}
      </div>
      <div className="lock-card">
        <span className="logo big">Z</span>
        <h2>{view.title}</h2>
        {view.message && <p className="selectable">{view.message}</p>}
        <p className="dim">{t("Your downloads are paused and will continue when Zorv is back.")}</p>
        {pending && (
          <div className="lock-update">
            <div>{t("Zorv {version} is available", { version: shortVersion(pending.version) })}</div>
            {installing ? (
              <>
                <ProgressBar value={barValue} />
                <div className="dim">
                  {progress?.installing
                    ? t("Installing… Zorv restarts by itself.")
                    : progress
                      ? t("Downloading… {done} of {total}", {
                          done: formatSize(progress.downloaded),
                          total: progress.total ? formatSize(progress.total) : "?",
                        })
                      : t("Downloading…")}
                </div>
              </>
            ) : (
              <button className="btn primary" data-focus={view.focus === "update"} onClick={() => void install()}>
                {t("Update and Restart")}
              </button>
            )}
            {installError && (
              <div className="err">
                {t("The update could not be installed.")} {installError}
              </div>
            )}
          </div>
        )}
        <div className="pw-buttons">
          {view.downloadButton && (
            <button className="btn primary" data-focus={view.focus === "download"} onClick={openUpdateUrl}>
              {t("Download the new version")}
            </button>
          )}
          <button
            className="btn"
            data-focus={view.focus === "check"}
            disabled={checking}
            onClick={() => void checkAgain()}
          >
            {checking ? (
              <>
                <Spinner size={12} /> {t("Checking…")}
              </>
            ) : (
              t("Check again")
            )}
          </button>
        </div>
        {view.lastLine && <div className="dim small">{view.lastLine}</div>}
      </div>
    </div>,
    document.body,
  );
}

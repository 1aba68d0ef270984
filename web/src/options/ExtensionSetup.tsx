import { useState } from "react";
import { backend } from "../backend/backend";
import { writeClipboard } from "../main/actions";
import { errorText } from "../lib/errors";
import { mark, t } from "../lib/i18n";
import { CHROME_STORE_URL, FIREFOX_STORE_URL } from "../lib/site";
import { store } from "../store";
import type { IntegrationStatus } from "../types";
import { openPage } from "./paneBasics";
import { browserState, hiddenRoad, setupRows, type BrowserState, type SetupRow } from "./rules";

const STATE_TEXT: Record<BrowserState, string> = {
  connected: mark("Connected"),
  added: mark("Added"),
  off: mark("Turned off"),
  none: mark("Not added"),
  unregistered: mark("Host not registered"),
};

/** The browser's own page of extensions, where developer mode and "Load unpacked" are. */
const EXTENSIONS_PAGE: Record<string, string> = {
  edge: "edge://extensions",
  brave: "brave://extensions",
  opera: "opera://extensions",
  vivaldi: "vivaldi://extensions",
};

function ChromiumSteps({ row, folder, fileManager }: { row: SetupRow; folder: string; fileManager: boolean }) {
  const [copied, setCopied] = useState(false);
  const copy = () => void writeClipboard(folder).then((done) => setCopied(done));
  const show = () =>
    backend
      .openExtensionFolder()
      .catch((e: unknown) =>
        store.toast(t("{what}: {error}", { what: t("Could not open the folder"), error: errorText(e) }), "error"),
      );
  const road = hiddenRoad(folder);
  return (
    <ol className="ext-steps">
      <li>{t("Open {page} in this browser.", { page: EXTENSIONS_PAGE[row.id] ?? "chrome://extensions" })}</li>
      <li>{t("Switch on Developer mode.")}</li>
      <li>{t("Click Load unpacked and pick this folder:")}</li>
      <li className="ext-folder">
        <code>{folder}</code>
        <button type="button" className="btn" onClick={copy}>
          {copied ? t("Copied") : t("Copy")}
        </button>
        {fileManager && (
          <button type="button" className="btn" onClick={show}>
            {t("Show in file manager")}
          </button>
        )}
      </li>
      {road && (
        <li className="ext-road dim">
          {t(
            "The folder picker does not list folders whose names begin with a dot. Right-click the list of files and choose Show Hidden Files; then, in {from}, open {steps}.",
            {
              from: road.from,
              steps: road.steps.join(" › "),
            },
          )}
          {fileManager &&
            " " + t("Or click Show in file manager and drag the folder from there onto the extensions page.")}
        </li>
      )}
    </ol>
  );
}

/**
 * One row per browser that is installed: its state, and the way in that works with this build.
 * Chromium-family browsers load the built extension's folder unpacked (it always has the same
 * id, which the host allows); Firefox is handed the built add-on. A store button shows only when
 * the build names a published listing.
 */
export function ExtensionSetup({
  status,
  onStatus,
}: {
  status: IntegrationStatus;
  onStatus: (s: IntegrationStatus) => void;
}) {
  const [open, setOpen] = useState<string | null>(null);
  const rows = setupRows(status);
  const failure = (what: string) => (e: unknown) =>
    store.toast(t("{what}: {error}", { what: t(what), error: errorText(e) }), "error");
  const register = () => backend.installIntegration().then(onStatus, failure(mark("Install failed")));
  const firefox = () => backend.installInFirefox().catch(failure(mark("Could not start Firefox")));
  if (rows.length === 0) {
    return <p className="ext-none dim">{t("No browser Zorv works with is installed.")}</p>;
  }
  return (
    <>
      {rows.map((row) => {
        const state = browserState(status, row);
        // Once the extension is there the way in is no longer the next step.
        const there = state === "connected" || state === "added";
        const listing = row.firefox ? FIREFOX_STORE_URL : CHROME_STORE_URL;
        return (
          <div className="ext-card" key={row.id} data-browser={row.id}>
            <div className="ext-head">
              <div className="ext-logo" aria-hidden>
                {row.firefox ? "◎" : "◉"}
              </div>
              <div className="ext-text">
                <div className="ext-name">{row.name}</div>
                <span className={`ext-state ${state}`}>{t(STATE_TEXT[state])}</span>
              </div>
              {state === "unregistered" && (
                <button type="button" className="btn" onClick={register}>
                  {t("Register again")}
                </button>
              )}
              {listing !== "" && state !== "connected" && (
                <button type="button" className="btn" onClick={() => openPage(listing)}>
                  {t(row.firefox ? "Add to Firefox" : "Add to Chrome")}
                </button>
              )}
              {row.firefox ? (
                <button type="button" className={`btn${there ? "" : " primary"}`} onClick={firefox}>
                  {t("Install in Firefox")}
                </button>
              ) : (
                <button
                  type="button"
                  className={`btn${there ? "" : " primary"}`}
                  aria-expanded={open === row.id}
                  onClick={() => setOpen(open === row.id ? null : row.id)}
                >
                  {t("Load the extension")}
                </button>
              )}
            </div>
            {!row.firefox && open === row.id && (
              <ChromiumSteps
                row={row}
                folder={String(status.chromiumExtensionDir ?? "")}
                fileManager={status.fileManager === true}
              />
            )}
            {row.firefox && !there && (
              <p className="dim ext-note">
                {t(
                  "Firefox installs only signed add-ons unless xpinstall.signatures.required is off in about:config. Otherwise open about:debugging, This Firefox, Load Temporary Add-on, and pick {path}.",
                  {
                    path: String(status.firefoxXpiPath ?? ""),
                  },
                )}
              </p>
            )}
          </div>
        );
      })}
    </>
  );
}

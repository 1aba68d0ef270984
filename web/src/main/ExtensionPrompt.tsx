import { useEffect, useRef, useState } from "react";
import { invoke, inShell, onEvent, windowOp } from "../backend/backend";
import { DialogFrame } from "../controls/DialogFrame";
import { Spinner } from "../controls/Spinner";
import { useInterval } from "../lib/hooks";
import { t } from "../lib/i18n";
import { setUiPrefs } from "../lib/settings";
import { CHROME_STORE_URL, FIREFOX_STORE_URL } from "../lib/site";
import { getState, store, useStore, type ModalOf } from "../store";
import type { IntegrationStatus } from "../types";


const OFFER_AFTER_MS = 1500;
const POLL_MS = 2500;
const DONE_CLOSE_MS = 2500;
export const SNOOZE_MS = 259_200_000;

/** Which stores to offer for a status; null when the prompt should not come up. */
export function extensionOffer(status: IntegrationStatus): { chrome: boolean; firefox: boolean } | null {
  if (status.extensionFound) return null;
  const detected = (status.browsers ?? []).filter((b) => b.detected);
  const chrome = detected.some((b) => b.id !== "firefox");
  const firefox = detected.some((b) => b.id === "firefox");
  return chrome || firefox ? { chrome, firefox } : null;
}

export function useExtensionOffer(): void {
  const loaded = useStore((s) => s.settings !== null);
  useEffect(() => {
    if (!loaded) return;
    const timer = setTimeout(() => {
      const snooze = getState().settings?.ui?.extensionPromptSnooze;
      if (typeof snooze === "number" && snooze > Date.now()) return;
      invoke("integration_status").then((status) => {
        const offer = extensionOffer(status);
        if (offer && getState().modals.length === 0) store.openModal({ kind: "extensionPrompt", ...offer });
      }, () => undefined);
    }, OFFER_AFTER_MS);
    return () => clearTimeout(timer);
  }, [loaded]);
}

function openUrl(url: string): void {
  if (inShell()) void windowOp("openUrl", { url }).catch(() => undefined);
  else window.open(url, "_blank");
}

export function ExtensionPrompt({ modal, close }: { modal: ModalOf<"extensionPrompt">; close: () => void }) {
  const { chrome, firefox } = modal;
  const [state, setState] = useState<"ask" | "waiting" | "done">("ask");
  const [page, setPage] = useState<"chrome" | "firefox">("chrome");
  const closed = useRef(false);
  const finish = () => {
    if (closed.current) return;
    closed.current = true;
    if (state !== "done") setUiPrefs({ extensionPromptSnooze: Date.now() + SNOOZE_MS });
    close();
  };
  const add = (which: "chrome" | "firefox") => {
    setPage(which);
    openUrl(which === "chrome" ? CHROME_STORE_URL : FIREFOX_STORE_URL);
    setState("waiting");
  };
  const seen = (s: IntegrationStatus) => s.extensionFound && setState("done");
  useInterval(() => void invoke("integration_status").then(seen, () => undefined), state === "waiting" ? POLL_MS : null);
  useEffect(() => {
    const off = onEvent("integration-changed", (s) => state === "waiting" && seen(s));
    return () => void off.then((f) => f());
  }, [state]);
  useEffect(() => {
    if (state !== "done") return;
    const timer = setTimeout(() => {
      closed.current = true;
      close();
    }, DONE_CLOSE_MS);
    return () => clearTimeout(timer);
  }, [state, close]);

  let body;
  let footer;
  if (state === "ask") {
    body = (
      <>
        <h3>{t("Add Zorv to your browser")}</h3>
        <p className="dim">{t("The browser extension isn't installed yet. Install it now, and Zorv takes over your downloads from your browser.")}</p>
      </>
    );
    footer = (
      <>
        <button className="btn" onClick={finish}>
          {t("Not now")}
        </button>
        {chrome && (
          <button className="btn primary" autoFocus onClick={() => add("chrome")}>
            {t("Add to Chrome")}
          </button>
        )}
        {firefox && (
          <button className="btn primary" autoFocus={!chrome} onClick={() => add("firefox")}>
            {t("Add to Firefox")}
          </button>
        )}
      </>
    );
  } else if (state === "waiting") {
    body = (
      <>
        <h3>{t("Waiting for the extension…")}</h3>
        <p className="dim">
          {page === "firefox"
            ? t("On Firefox Add-ons, click Add to Firefox, then Add. This window notices when it's in.")
            : t("In the Chrome Web Store, click Add to Chrome, then Add extension. This window notices when it's in.")}
        </p>
        <Spinner size={20} />
      </>
    );
    footer = (
      <>
        <button className="btn" onClick={() => openUrl(page === "chrome" ? CHROME_STORE_URL : FIREFOX_STORE_URL)}>
          {t("Open the store again")}
        </button>
        <button className="btn" onClick={finish}>
          {t("Close")}
        </button>
      </>
    );
  } else {
    body = (
      <>
        <h3>{t("The extension is installed")}</h3>
        <p className="dim">{t("Zorv now takes over your downloads from the browser.")}</p>
      </>
    );
    footer = (
      <button className="btn primary" onClick={close}>
        {t("Done")}
      </button>
    );
  }
  return (
    <DialogFrame
      uid={modal.uid}
      title={t("Browser extension")}
      width={chrome && firefox ? 440 : 400}
      onClose={finish}
      onEnter={() => (state === "ask" ? add(chrome ? "chrome" : "firefox") : state === "done" ? close() : finish())}
      footerRight={footer}
    >
      <div className="update-center">
        <span className="logo big">
          Z{state === "done" && <span className="badge-mark ok">✓</span>}
        </span>
        {body}
      </div>
    </DialogFrame>
  );
}

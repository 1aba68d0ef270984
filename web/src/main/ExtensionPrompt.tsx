import { Check } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { invoke } from "../backend/backend";
import { DialogFrame } from "../controls/DialogFrame";
import { Spinner } from "../controls/Spinner";
import { useBackendEvent, useInterval } from "../lib/hooks";
import { t } from "../lib/i18n";
import { setUiPrefs } from "../lib/settings";
import { ExtensionSetup } from "../options/ExtensionSetup";
import { getState, store, useStore, type ModalOf } from "../store";
import type { IntegrationStatus } from "../types";

const OFFER_AFTER_MS = 1500;
const POLL_MS = 2500;
const DONE_CLOSE_MS = 2500;
export const SNOOZE_MS = 259_200_000;

/** Which stores to offer for a status; null when the prompt should not come up. */
export function extensionOffer(status: IntegrationStatus): { chrome: boolean; firefox: boolean } | null {
  if (status.extensionFound) return null;
  // The prompt comes unasked, so only for a browser the user runs (it has a profile); one that is
  // installed but was never started is offered in the Browser pane alone.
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
      invoke("integration_status").then(
        (status) => {
          const offer = extensionOffer(status);
          if (offer && getState().modals.length === 0) store.openModal({ kind: "extensionPrompt", ...offer });
        },
        () => undefined,
      );
    }, OFFER_AFTER_MS);
    return () => clearTimeout(timer);
  }, [loaded]);
}

export function ExtensionPrompt({ modal, close }: { modal: ModalOf<"extensionPrompt">; close: () => void }) {
  const { chrome, firefox } = modal;
  const [status, setStatus] = useState<IntegrationStatus | null>(null);
  const done = (status?.connected ?? []).length > 0;
  const closed = useRef(false);
  const finish = () => {
    if (closed.current) return;
    closed.current = true;
    if (!done) setUiPrefs({ extensionPromptSnooze: Date.now() + SNOOZE_MS });
    close();
  };
  const load = () => void invoke("integration_status").then(setStatus, () => undefined);
  useEffect(load, []);
  // The event comes as the extension says hello; the poll is for a browser that only installed it.
  useInterval(load, done ? null : POLL_MS);
  useBackendEvent("integration-changed", setStatus);
  useEffect(() => {
    if (!done) return;
    const timer = setTimeout(() => {
      closed.current = true;
      close();
    }, DONE_CLOSE_MS);
    return () => clearTimeout(timer);
  }, [done, close]);

  const footer = done ? (
    <button className="btn primary" onClick={close}>
      {t("Done")}
    </button>
  ) : (
    <button className="btn" onClick={finish}>
      {t("Not now")}
    </button>
  );
  return (
    <DialogFrame
      uid={modal.uid}
      title={t("Browser extension")}
      width={chrome && firefox ? 520 : 480}
      onClose={finish}
      onEnter={() => (done ? close() : finish())}
      footerRight={footer}
    >
      <div className="update-center">
        <span className="logo big">
          Z
          {done && (
            <span className="badge-mark ok">
              <Check aria-hidden strokeWidth={3} />
            </span>
          )}
        </span>
        {done ? (
          <>
            <h3>{t("The extension is installed")}</h3>
            <p className="dim">{t("Zorv now takes over your downloads from the browser.")}</p>
          </>
        ) : (
          <>
            <h3>{t("Add Zorv to your browser")}</h3>
            <p className="dim">
              {t(
                "The browser extension isn't installed yet. Install it now, and Zorv takes over your downloads from your browser.",
              )}
            </p>
          </>
        )}
      </div>
      {!done && (status ? <ExtensionSetup status={status} onStatus={setStatus} /> : <Spinner size={20} />)}
    </DialogFrame>
  );
}

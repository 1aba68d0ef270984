import { useState } from "react";
import { invoke } from "../backend/backend";
import { DialogFrame } from "../controls/DialogFrame";
import { offersUpdates, useAppInfo } from "../lib/buildFacts";
import { shortVersion } from "../lib/format";
import { t } from "../lib/i18n";
import { getState, store, type ModalOf } from "../store";
// The program's own icon, the drawing its desktop entry and windows carry.
import appIcon from "../../../packaging/icons/zorv.svg";

export function AboutDialog({ modal, close }: { modal: ModalOf<"about">; close: () => void }) {
  const info = useAppInfo();
  const version = info?.version ?? "";
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState("");
  const check = async () => {
    setChecking(true);
    setResult("");
    try {
      const info = (await invoke("pending_update")) ?? (await invoke("check_for_update"));
      if (info) {
        close();
        if (!getState().modals.some((m) => m.kind === "update")) store.openModal({ kind: "update", info });
      } else setResult(t("You're up to date"));
    } catch {
      setResult(t("Could not check for updates."));
    } finally {
      setChecking(false);
    }
  };
  return (
    <DialogFrame uid={modal.uid} title={t("About Zorv")} width={340} onClose={close}>
      <div className="about">
        <img className="about-icon" src={appIcon} width={64} height={64} alt="" />
        <div className="about-name">Zorv</div>
        <div className="dim">{t("Version {version}", { version: shortVersion(version) })}</div>
        {offersUpdates(info) && (
          <>
            <button className="btn" disabled={checking} onClick={() => void check()}>
              {checking ? t("Checking for updates…") : t("Check for Updates…")}
            </button>
            <div className="dim">{result}</div>
          </>
        )}
      </div>
    </DialogFrame>
  );
}

import { useEffect, useRef, useState } from "react";
import { inShell, windowOp } from "../backend/backend";
import { DialogFrame } from "../controls/DialogFrame";
import { knownAppInfo, statsPromptDue } from "../lib/buildFacts";
import { t } from "../lib/i18n";
import { setUiPrefs } from "../lib/settings";
import { SITE_URL } from "../lib/site";
import { getState, store, type ModalOf } from "../store";
import { feedbackDecision } from "./feedback";

const OFFER_AFTER_MS = 3000;

/** Offers the prompt once per page, 3 s after the page is first visible. */
export function useFeedbackOffer(): void {
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const arm = () => {
      if (timer || document.visibilityState === "hidden") return;
      document.removeEventListener("visibilitychange", arm);
      timer = setTimeout(() => {
        const s = getState();
        if (!s.settings) return;
        const d = feedbackDecision(s.settings.ui?.feedbackPrompt, Date.now());
        if (d.store !== undefined) setUiPrefs({ feedbackPrompt: d.store });
        const cardWaiting = statsPromptDue(s.settings, knownAppInfo());
        if (d.offer && s.modals.length === 0 && !cardWaiting) store.openModal({ kind: "feedbackPrompt" });
      }, OFFER_AFTER_MS);
    };
    document.addEventListener("visibilitychange", arm);
    arm();
    return () => {
      document.removeEventListener("visibilitychange", arm);
      if (timer) clearTimeout(timer);
    };
  }, []);
}

function openSite(url: string): void {
  if (inShell()) void windowOp("openUrl", { url }).catch(() => undefined);
  else window.open(url, "_blank");
}

export function FeedbackPrompt({ modal, close }: { modal: ModalOf<"feedbackPrompt">; close: () => void }) {
  const [never, setNever] = useState(false);
  const closed = useRef(false);
  const finish = () => {
    if (closed.current) return;
    closed.current = true;
    setUiPrefs({ feedbackPrompt: never ? "never" : Date.now() });
    close();
  };
  const report = (type: "bug" | "idea") => {
    openSite(`${SITE_URL}/report?type=${type}`);
    finish();
  };
  return (
    <DialogFrame uid={modal.uid} title={t("Feedback")} width={400} onClose={finish}>
      <div className="update-center">
        <span className="logo big">Z</span>
        <h3>
          {t("Facing any bugs?")} {t("Want a new feature?")}
        </h3>
        <div className="dim">
          {t("Tell us on the website. We read every report, and you can follow what happens to it.")}
        </div>
      </div>
      <button className="choice" onClick={() => report("bug")}>
        <b>{t("Report a bug")}</b>
        <span className="dim">{t("A crash, an error or something that's off")}</span>
      </button>
      <button className="choice" onClick={() => report("idea")}>
        <b>{t("Suggest a feature")}</b>
        <span className="dim">{t("Something you'd like Zorv to do")}</span>
      </button>
      <div className="dim small">{t("No account needed · About a minute")}</div>
      <div className="pw-buttons">
        <label className="check">
          <input type="checkbox" role="switch" checked={never} onChange={(e) => setNever(e.target.checked)} />{" "}
          {t("Don't show again")}
        </label>
        <span className="spacer" />
        <button className="btn" onClick={finish}>
          {t("Not now")}
        </button>
      </div>
    </DialogFrame>
  );
}

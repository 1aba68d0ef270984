import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { inShell, windowOp } from "../backend/backend";
import { t } from "../lib/i18n";
import { PRIVACY_URL } from "../lib/site";
import { statsPromptDue, useAppInfo } from "../lib/buildFacts";
import { patchSettings } from "../lib/settings";
import { getState, useStore } from "../store";

const SHOW_AFTER_MS = 1200;

/** The one-time note about anonymous usage reports, above the status bar. */
export function StatsCard() {
  const settings = useStore((s) => s.settings);
  const info = useAppInfo();
  const [due, setDue] = useState(false);
  const [answered, setAnswered] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const timer = setTimeout(() => setDue(true), SHOW_AFTER_MS);
    return () => clearTimeout(timer);
  }, []);
  const wanted = statsPromptDue(settings, info);
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (due && wanted && !answered && getState().modals.length === 0) setShown(true);
    if (!wanted || answered) setShown(false);
  }, [due, wanted, answered]);
  useLayoutEffect(() => {
    const root = document.documentElement;
    if (shown && ref.current) root.style.setProperty("--stats-card-space", `${ref.current.offsetHeight + 8}px`);
    return () => {
      root.style.removeProperty("--stats-card-space");
    };
  }, [shown]);
  if (!shown || !settings) return null;
  const answer = (value: "off" | "ok") => {
    setAnswered(true);
    const ui = { ...(getState().settings?.ui ?? {}), statsPrompt: value };
    void patchSettings(value === "off" ? { usageStats: false, ui } : { ui });
  };
  const openPrivacy = () => {
    if (inShell()) void windowOp("openUrl", { url: PRIVACY_URL }).catch(() => undefined);
    else window.open(PRIVACY_URL, "_blank");
  };
  return (
    <div className="stats-card" ref={ref} role="region" aria-label={t("Anonymous usage statistics")}>
      <b>{t("Anonymous usage statistics")}</b>
      <p>
        {t(
          "Zorv sends an anonymous report with its version, the {os} version and how many downloads finished or failed, but never addresses or file names.",
          { os: "Linux" },
        )}{" "}
        <a href="#" onClick={(e) => (e.preventDefault(), openPrivacy())}>
          {t("What's sent")}
        </a>
      </p>
      <div className="pw-buttons">
        <span className="spacer" />
        <button className="btn" onClick={() => answer("off")}>
          {t("Turn off")}
        </button>
        <button className="btn primary" onClick={() => answer("ok")}>
          {t("OK")}
        </button>
      </div>
    </div>
  );
}

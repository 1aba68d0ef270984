import { Check } from "lucide-react";
import { useRef } from "react";
import { inShell, windowOp } from "../backend/backend";
import { offersUpdates, offersUsageReports, useAppInfo } from "../lib/buildFacts";
import { mark, t } from "../lib/i18n";
import { PRIVACY_URL } from "../lib/site";
import { THEMES } from "../lib/theme";
import { bool, str, type FlagKey, type PaneProps } from "./pane";
import { Choice, PrefsRow, PrefsSection, SwitchRow } from "./prefs";
import { themeMove } from "./rules";

export function openPage(url: string): void {
  // The shell opens addresses with the desktop's default handler; a plain browser opens a tab.
  if (inShell()) void windowOp("openUrl", { url }).catch(() => undefined);
  else window.open(url, "_blank", "noopener");
}

const LANGUAGES: readonly (readonly [string, string])[] = [
  ["en", "English"],
  ["hi", "हिन्दी"],
  ["ne", "नेपाली"],
  ["es", "Español"],
  ["fr", "Français"],
  ["de", "Deutsch"],
  ["pt", "Português (Brasil)"],
  ["ru", "Русский"],
  ["zh", "简体中文"],
  ["ja", "日本語"],
];

export function GeneralPane({ s, set }: PaneProps) {
  const info = useAppInfo();
  const sw = (key: FlagKey, label: string, fallback = false) => (
    <SwitchRow label={t(label)} checked={bool(s[key], fallback)} onChange={(v) => set({ [key]: v })} />
  );
  return (
    <>
      <PrefsSection title={t("Startup")}>
        {sw("launchOnStartup", mark("Start Zorv when I log in"))}
        {sw("startMinimized", mark("Start minimized to the tray"))}
        {offersUpdates(info) && sw("checkForUpdates", mark("Check for updates automatically"))}
      </PrefsSection>
      <PrefsSection title={t("Monitoring")}>
        {sw("monitorClipboard", mark("Grab download links copied to the clipboard"))}
        {sw("keepAwake", mark("Keep the computer awake while downloading"))}
        {sw("notifications", mark("Show system notifications"))}
      </PrefsSection>
      <PrefsSection title={t("Dialogs")}>
        {sw("showFileInfoDialog", mark('Show "Download File Info" before a download starts'))}
        {sw("showProgressDialog", mark("Show the progress window when a download starts"))}
        {sw("showCompleteDialog", mark('Show "Download complete" when a download finishes'))}
        {sw("confirmDelete", mark("Ask before deleting downloads"))}
        <PrefsRow
          label={t("Double-click on a finished download")}
          hint={t("Unfinished downloads always open their progress window.")}
        >
          <Choice
            label={t("Double-click on a finished download")}
            value={str(s.doubleClickAction, "open")}
            options={[
              ["open", t("Opens the file")],
              ["properties", t("Shows its properties")],
            ]}
            onChange={(v) => set({ doubleClickAction: v })}
          />
        </PrefsRow>
      </PrefsSection>
      <PrefsSection title={t("Language")}>
        <PrefsRow label={t("Language")}>
          <Choice
            label={t("Language")}
            value={str(s.language, "system")}
            options={[["system", t("Same as the system")], ...LANGUAGES]}
            rows={6}
            onChange={(v) => set({ language: v })}
          />
        </PrefsRow>
      </PrefsSection>
      {offersUsageReports(info) && (
        <PrefsSection title={t("Privacy")}>
          <SwitchRow
            label={t("Send anonymous usage statistics")}
            checked={bool(s.usageStats)}
            onChange={(v) => set({ usageStats: v, ui: { ...(s.ui ?? {}), statsPrompt: v ? "on" : "off" } })}
            hint={
              <>
                {t(
                  "Sends the version of Zorv and {os}, how many downloads finished or failed and why, and anonymous crash reports. Never addresses or file names.",
                  { os: "Linux" },
                )}{" "}
                <button
                  type="button"
                  className="linkbtn"
                  onClick={(e) => {
                    e.stopPropagation();
                    openPage(PRIVACY_URL);
                  }}
                >
                  {t("What's sent")}
                </button>
              </>
            }
          />
        </PrefsSection>
      )}
    </>
  );
}

function ThemePreview({ swatch }: { swatch: readonly [string, string, string, string] }) {
  const [chrome, panel, accent, text] = swatch;
  return (
    <svg className="theme-preview" viewBox="0 0 60 40" aria-hidden>
      <rect width="60" height="40" rx="3" fill={chrome} />
      <rect x="4" y="8" width="52" height="28" rx="2" fill={panel} />
      <rect x="8" y="12" width="24" height="3" rx="1" fill={text} opacity="0.8" />
      <rect x="8" y="19" width="44" height="3" rx="1" fill={accent} />
      <rect x="8" y="26" width="30" height="3" rx="1" fill={text} opacity="0.5" />
    </svg>
  );
}

export function AppearancePane({ s, set }: PaneProps) {
  const grid = useRef<HTMLDivElement>(null);
  const found = THEMES.findIndex((x) => x.id === s.theme);
  const chosen = found < 0 ? 0 : found;
  const choose = (i: number) => {
    set({ theme: THEMES[i]!.id });
    grid.current?.querySelectorAll<HTMLElement>("[role=radio]")[i]?.focus();
  };
  const light = THEMES.find((x) => x.id === "light")!;
  const dark = THEMES.find((x) => x.id === "dark")!;
  return (
    <>
      <PrefsSection title={t("Theme")}>
        <div
          className="theme-grid"
          role="radiogroup"
          aria-label={t("Theme")}
          ref={grid}
          onKeyDown={(e) => {
            const next = themeMove(chosen, e.key, THEMES.length);
            if (next === null) return;
            e.preventDefault();
            choose(next);
          }}
        >
          {THEMES.map((theme, i) => (
            <button
              key={theme.id}
              type="button"
              role="radio"
              aria-checked={i === chosen}
              tabIndex={i === chosen ? 0 : -1}
              className={`theme-card${i === chosen ? " chosen" : ""}`}
              onClick={() => choose(i)}
            >
              {theme.id === "system" ? (
                <span className="theme-pair">
                  <ThemePreview swatch={light.swatch} />
                  <ThemePreview swatch={dark.swatch} />
                </span>
              ) : (
                <ThemePreview swatch={theme.swatch} />
              )}
              <span className="theme-name">
                {theme.id === "system" || theme.id === "light" || theme.id === "dark" ? t(theme.name) : theme.name}
              </span>
              {i === chosen && (
                <span className="theme-check">
                  <Check aria-hidden strokeWidth={2.5} />
                </span>
              )}
            </button>
          ))}
        </div>
      </PrefsSection>
      <PrefsSection title={t("Toolbar")}>
        <PrefsRow label={t("Toolbar buttons")}>
          <Choice
            label={t("Toolbar buttons")}
            value={str(s.toolbarStyle, "large")}
            options={[
              ["large", t("Large icons with labels")],
              ["small", t("Small icons")],
              ["text", t("Text only")],
            ]}
            onChange={(v) => set({ toolbarStyle: v as "large" | "small" | "text" })}
          />
        </PrefsRow>
      </PrefsSection>
    </>
  );
}

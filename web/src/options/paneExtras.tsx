import { useEffect, useState } from "react";
import { backend } from "../backend/backend";
import { useBackendEvent } from "../lib/hooks";
import { Spinner } from "../controls/Spinner";
import { errorText } from "../lib/errors";
import { mark, t } from "../lib/i18n";
import { store } from "../store";
import type { IntegrationStatus } from "../types";
import { record, type PaneProps } from "./pane";
import { Choice, Marked, PathBox, PrefsRow, PrefsSection, Switch, SwitchRow, TextField } from "./prefs";
import { ExtensionSetup } from "./ExtensionSetup";
import { AV_PRESETS, missingHost, presetOf, SOUND_DEFAULTS } from "./rules";

type SoundKey = "complete" | "failed" | "queueStart" | "queueStop";
const EVENTS: readonly (readonly [SoundKey, string])[] = [
  ["complete", mark("A download finishes")],
  ["failed", mark("A download fails")],
  ["queueStart", mark("A queue starts")],
  ["queueStop", mark("A queue finishes or stops")],
];

const toastFailure = (what: string, e: unknown) =>
  store.toast(t("{what}: {error}", { what: t(what), error: errorText(e) }), "error");

export function SoundsPane({ s, set }: PaneProps) {
  const sounds = record(s, "sounds", SOUND_DEFAULTS);
  const put = (patch: Partial<typeof sounds>) => set({ sounds: { ...sounds, ...patch } });
  return (
    <>
      <SwitchRow label={t("Play sounds")} checked={sounds.enabled} onChange={(v) => put({ enabled: v })} />
      <PrefsSection
        title={t("Play a sound when")}
        footer={t("WAV, AIFF, MP3 or M4A. Leave empty for the system sound.")}
      >
        {EVENTS.map(([key, label]) => {
          const fileKey = `${key}File` as const;
          const file = sounds[fileKey];
          const fieldOff = !sounds.enabled || !sounds[key];
          return (
            <div className={`sound-row${sounds.enabled ? "" : " disabled"}`} key={key} data-sound={key}>
              <div className="sound-head">
                <span>{t(label)}</span>
                <Switch
                  label={t(label)}
                  checked={sounds[key]}
                  disabled={!sounds.enabled}
                  onChange={(v) => put({ [key]: v })}
                />
              </div>
              <div className="sound-controls">
                <PathBox
                  mode="file"
                  title={t("Choose a sound file")}
                  label={t(label)}
                  filters={[{ name: t("Sounds"), extensions: ["wav", "aiff", "aif", "mp3", "m4a"] }]}
                  placeholder={t("System sound")}
                  disabled={fieldOff}
                  value={file}
                  onChange={(v) => put({ [fileKey]: v })}
                />
                {file !== "" && (
                  <button type="button" className="btn" disabled={fieldOff} onClick={() => put({ [fileKey]: "" })}>
                    {t("Use the system sound")}
                  </button>
                )}
                <button
                  type="button"
                  className="btn"
                  onClick={() =>
                    backend
                      .playSound(key, file)
                      .catch((e: unknown) => toastFailure(mark("Could not play the sound"), e))
                  }
                >
                  {t("Play it now")}
                </button>
              </div>
            </div>
          );
        })}
      </PrefsSection>
    </>
  );
}

export function AntivirusPane({ s, set }: PaneProps) {
  const av = record(s, "antivirus", { enabled: false, program: "", args: '"[File]"' });
  const put = (patch: Partial<typeof av>) => set({ antivirus: { ...av, ...patch } });
  const off = !av.enabled;
  return (
    <>
      <SwitchRow
        label={t("Scan every downloaded file with an antivirus program")}
        checked={av.enabled}
        onChange={(v) => put({ enabled: v })}
      />
      <PrefsSection title={t("Scanner")}>
        <PrefsRow label={t("Preset")} disabled={off}>
          <Choice
            label={t("Preset")}
            disabled={off}
            value={presetOf(av.program, av.args)}
            options={[["custom", t("Custom")], ...AV_PRESETS.map((p) => [p.id, p.label] as const)]}
            onChange={(id) => {
              const p = AV_PRESETS.find((x) => x.id === id);
              if (p) put({ program: p.program, args: p.args });
            }}
          />
        </PrefsRow>
        <PrefsRow label={t("Program")} stacked disabled={off}>
          <PathBox
            mode="file"
            title={t("Choose the scanner program")}
            label={t("Program")}
            disabled={off}
            value={av.program}
            onChange={(v) => put({ program: v })}
          />
        </PrefsRow>
        <PrefsRow
          label={t("Arguments")}
          stacked
          disabled={off}
          hint={
            <Marked
              text={t(
                "Use `[File]` where the path of the downloaded file goes. `%HOME%`-style variables in the program path are expanded.",
              )}
            />
          }
        >
          <TextField label={t("Arguments")} disabled={off} value={av.args} onChange={(v) => put({ args: v })} />
        </PrefsRow>
      </PrefsSection>
    </>
  );
}

export function BrowserPane() {
  const [status, setStatus] = useState<IntegrationStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = () => {
    setError(null);
    backend.integrationStatus().then(setStatus, (e: unknown) => setError(errorText(e)));
  };
  useEffect(() => {
    load();
  }, []);
  useBackendEvent("integration-changed", setStatus);
  if (error !== null) {
    return (
      <div className="options-error" role="alert">
        <p>{t("{what}: {error}", { what: t("Could not read the integration status"), error })}</p>
        <button className="btn" onClick={load}>
          {t("Retry")}
        </button>
      </div>
    );
  }
  if (!status) {
    return (
      <div className="options-loading">
        <Spinner />
      </div>
    );
  }
  const missing = missingHost(status);
  return (
    <>
      {missing && (
        <div className="banner error" role="alert">
          <Marked text={t(missing.text, missing.args)} />
        </div>
      )}
      <PrefsSection title={t("Browser extension")}>
        <ExtensionSetup status={status} onStatus={setStatus} />
      </PrefsSection>
    </>
  );
}

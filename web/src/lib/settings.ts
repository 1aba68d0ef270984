import { useEffect } from "react";
import { backend } from "../backend/backend";
import { useBackendEvent } from "./hooks";
import { getState, store, useStore } from "../store";
import type { Settings, UiPrefs } from "../types";
import { errorText } from "./errors";
import { t } from "./i18n";

let loading: Promise<Settings | null> | null = null;
let pending: UiPrefs = {};
let timer: ReturnType<typeof setTimeout> | null = null;
export const UI_PREFS_DELAY_MS = 400;

function withPending(settings: Settings): Settings {
  if (Object.keys(pending).length === 0) return settings;
  return { ...settings, ui: { ...(settings.ui ?? {}), ...pending } };
}

export function receiveSettings(settings: Settings): void {
  store.setSettings(withPending(settings));
}

export function loadSettingsOnce(): Promise<Settings | null> {
  loading ??= backend.getSettings().then(
    (s) => {
      receiveSettings(s);
      return getState().settings;
    },
    (error: unknown) => {
      store.toast(t("{what}: {error}", { what: t("Could not load settings"), error: errorText(error) }), "error");
      return null;
    },
  );
  return loading;
}

export function useSettings(): Settings | null {
  const settings = useStore((s) => s.settings);
  useEffect(() => {
    void loadSettingsOnce();
  }, []);
  useBackendEvent("settings-changed", receiveSettings);
  return settings;
}

export async function patchSettings(patch: Partial<Settings>): Promise<boolean> {
  try {
    receiveSettings(await backend.patchSettings(patch));
    return true;
  } catch (error) {
    store.toast(t("{what}: {error}", { what: t("Could not save settings"), error: errorText(error) }), "error");
    return false;
  }
}

export function uiPref<T>(key: string, fallback: T): T {
  const ui = getState().settings?.ui;
  return ui && key in ui ? (ui[key] as T) : fallback;
}

export function useUiPref<T>(key: string, fallback: T): T {
  const value = useStore((s) => s.settings?.ui?.[key]);
  return value === undefined ? fallback : (value as T);
}

/** Layout preferences: shown at once, written in one patch after a 400 ms quiet spell. */
export function setUiPrefs(prefs: UiPrefs): void {
  const settings = getState().settings;
  if (!settings) return;
  pending = { ...pending, ...prefs };
  store.setSettings({ ...settings, ui: { ...(settings.ui ?? {}), ...prefs } });
  if (timer) clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    const ui = { ...(getState().settings?.ui ?? {}), ...pending };
    pending = {};
    void patchSettings({ ui });
  }, UI_PREFS_DELAY_MS);
}

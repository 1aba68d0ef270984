// The options dialog: a private copy of the settings edited pane by pane; Apply and OK lay only
// what the user changed over the newest settings, so switches flipped elsewhere meanwhile survive.
import {
  Download,
  FileType,
  FolderOpen,
  Gauge,
  Globe,
  KeyRound,
  Palette,
  Puzzle,
  Settings as SettingsIcon,
  ShieldCheck,
  Volume2,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { backend } from "../backend/backend";
import { DialogFrame } from "../controls/DialogFrame";
import { Spinner } from "../controls/Spinner";
import { chooseFile, chooseSaveFile } from "../lib/choosers";
import { errorText } from "../lib/errors";
import { mark, t } from "../lib/i18n";
import { receiveSettings } from "../lib/settings";
import { setThemePreview } from "../lib/theme";
import { getState, store, useStore, type ModalOf } from "../store";
import type { Settings } from "../types";
import { changeSet, isEmpty, layOver } from "./changes";
import { firstPane, PANE_STORAGE_KEY, type PaneId } from "./rules";
import type { PaneProps } from "./pane";
import { AppearancePane, GeneralPane } from "./paneBasics";
import { DownloadsPane, FileTypesPane, SaveToPane } from "./paneFiles";
import { ConnectionPane, LoginsPane, SpeedPane } from "./paneNetwork";
import { AntivirusPane, BrowserPane, SoundsPane } from "./paneExtras";
import "./options.css";

interface PaneInfo {
  id: PaneId;
  label: string;
  hint: string;
  icon: LucideIcon;
  tint: string | null;
  body: (p: PaneProps) => ReactNode;
}

// Labels and hints stay English here and are translated where they are shown.
const PANE_LIST: readonly PaneInfo[] = [
  {
    id: "general",
    label: mark("General"),
    hint: mark("How Zorv starts, what it watches and which windows it shows."),
    icon: SettingsIcon,
    tint: null,
    body: GeneralPane,
  },
  {
    id: "themes",
    label: mark("Appearance"),
    hint: mark("Theme and toolbar."),
    icon: Palette,
    tint: "indigo",
    body: AppearancePane,
  },
  {
    id: "filetypes",
    label: mark("File Types"),
    hint: mark("Which browser downloads Zorv takes over."),
    icon: FileType,
    tint: "orange",
    body: FileTypesPane,
  },
  {
    id: "saveto",
    label: mark("Save To"),
    hint: mark("Where downloads are saved, by category."),
    icon: FolderOpen,
    tint: "blue",
    body: SaveToPane,
  },
  {
    id: "downloads",
    label: mark("Downloads"),
    hint: mark("Connections, retries and how files are written."),
    icon: Download,
    tint: "green",
    body: DownloadsPane,
  },
  {
    id: "connection",
    label: mark("Connection"),
    hint: mark("The proxy Zorv's downloads go through."),
    icon: Globe,
    tint: "teal",
    body: ConnectionPane,
  },
  {
    id: "speed",
    label: mark("Speed"),
    hint: mark("A speed limit and a data quota."),
    icon: Gauge,
    tint: "red",
    body: SpeedPane,
  },
  {
    id: "logins",
    label: mark("Site Logins"),
    hint: mark("User names and passwords for sites that ask for them."),
    icon: KeyRound,
    tint: "brown",
    body: LoginsPane,
  },
  {
    id: "sounds",
    label: mark("Sounds"),
    hint: mark("Sounds for finished, failed and queued downloads."),
    icon: Volume2,
    tint: "pink",
    body: SoundsPane,
  },
  {
    id: "antivirus",
    label: mark("Antivirus"),
    hint: mark("Check every downloaded file with a scanner."),
    icon: ShieldCheck,
    tint: "green",
    body: AntivirusPane,
  },
  {
    id: "browser",
    label: mark("Browser Integration"),
    hint: mark("The browser extension and its connection to Zorv."),
    icon: Puzzle,
    tint: "purple",
    body: BrowserPane,
  },
];

function storedPane(): string | null {
  try {
    return window.localStorage.getItem(PANE_STORAGE_KEY);
  } catch {
    return null;
  }
}

function rememberPane(id: PaneId): void {
  try {
    window.localStorage.setItem(PANE_STORAGE_KEY, id);
  } catch {
    // A page without storage simply opens on General next time.
  }
}

const failed = (what: string, error: unknown) =>
  store.toast(t("{what}: {error}", { what: t(what), error: errorText(error) }), "error");

export function OptionsDialog({ modal, close }: { modal: ModalOf<"options">; close: () => void }) {
  const shared = useStore((s) => s.settings);
  const [edited, setEdited] = useState<Settings | null>(shared);
  const [baseline, setBaseline] = useState<Settings | null>(shared);
  const [pane, setPane] = useState<PaneId>(() => firstPane(modal.tab, storedPane()));
  const [saving, setSaving] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);

  const load = () => {
    setLoadError(null);
    backend.getSettings().then(receiveSettings, (e: unknown) => setLoadError(errorText(e)));
  };
  useEffect(() => {
    if (!getState().settings) load();
  }, []);
  // The copies start from the shared settings as soon as there are any.
  useEffect(() => {
    if (edited === null && shared !== null) {
      setEdited(shared);
      setBaseline(shared);
    }
  }, [shared, edited]);

  useEffect(() => {
    setThemePreview(typeof edited?.theme === "string" ? edited.theme : null);
  }, [edited?.theme]);
  useEffect(() => () => setThemePreview(null), []);

  const changes = useMemo(() => (edited && baseline ? changeSet(edited, baseline) : null), [edited, baseline]);
  const unchanged = changes === null || isEmpty(changes);

  const take = (answer: Settings) => {
    receiveSettings(answer);
    const now = getState().settings ?? answer;
    setEdited(now);
    setBaseline(now);
  };

  /** Saves what changed; true when there was nothing to save or the save went through. */
  const save = async (): Promise<boolean> => {
    if (!edited || !baseline || !changes) return false;
    if (isEmpty(changes)) return true;
    const newest = getState().settings ?? baseline ?? edited;
    setSaving(true);
    try {
      take(await backend.saveSettings(layOver(newest, changes)));
      return true;
    } catch (e) {
      failed(mark("Could not save the options"), e);
      return false;
    } finally {
      setSaving(false);
    }
  };

  const ok = async () => {
    if (!edited || saving) return;
    if (await save()) close();
  };

  const exportAll = async () => {
    if (!(await save())) return;
    const path = await chooseSaveFile({
      title: t("Export settings"),
      filters: [{ name: "JSON", extensions: ["json"] }],
      defaultPath: "zorv-settings.json",
    });
    if (!path) return;
    try {
      await backend.exportSettings(path);
      store.toast(t("Settings exported."));
    } catch (e) {
      failed(mark("Export failed"), e);
    }
  };

  const importAll = async () => {
    const path = await chooseFile({ title: t("Import settings"), filters: [{ name: "JSON", extensions: ["json"] }] });
    if (!path) return;
    try {
      take(await backend.importSettings(path));
      store.toast(t("Settings imported."));
    } catch (e) {
      failed(mark("Import failed"), e);
    }
  };

  const resetAll = () => {
    store.openModal({
      kind: "confirm",
      title: t("Reset settings"),
      message: t("Put every option back to its default value? Your downloads and queues are kept."),
      okLabel: t("Reset"),
      onOk: async () => {
        try {
          take(await backend.resetSettings());
        } catch (e) {
          failed(mark("Reset failed"), e);
        }
      },
    });
  };

  const info = PANE_LIST.find((p) => p.id === pane) ?? PANE_LIST[0]!;
  const set = (patch: Partial<Settings>) => setEdited((prev) => (prev ? { ...prev, ...patch } : prev));
  const Body = info.body;

  return (
    <DialogFrame
      uid={modal.uid}
      title={t(info.label)}
      width={860}
      onClose={close}
      onEnter={() => void ok()}
      footerLeft={
        <div className="options-footer-left">
          <button className="btn" disabled={!edited || saving} onClick={() => void exportAll()}>
            {t("Export…")}
          </button>
          <button className="btn" disabled={saving} onClick={() => void importAll()}>
            {t("Import…")}
          </button>
          <button className="btn" disabled={saving} onClick={resetAll}>
            {t("Reset…")}
          </button>
        </div>
      }
      footerRight={
        <>
          <button className="btn" disabled={unchanged || saving} onClick={() => void save()}>
            {t("Apply")}
          </button>
          <button className="btn" onClick={close}>
            {t("Cancel")}
          </button>
          <button className="btn primary" disabled={!edited || saving} onClick={() => void ok()}>
            {t("OK")}
          </button>
        </>
      }
    >
      <div className="options">
        <nav className="options-nav" aria-label={t("Options")}>
          {PANE_LIST.map((p) => (
            <button
              key={p.id}
              className={`options-nav-item${p.id === pane ? " active" : ""}`}
              aria-current={p.id === pane ? "page" : undefined}
              data-pane={p.id}
              onClick={() => {
                setPane(p.id);
                rememberPane(p.id);
              }}
            >
              <span className={`options-icon${p.tint ? ` tint-${p.tint}` : ""}`} aria-hidden>
                <p.icon strokeWidth={2} />
              </span>
              {t(p.label)}
            </button>
          ))}
        </nav>
        <div className="options-pane" data-pane={pane}>
          <p className="options-pane-hint">{t(info.hint)}</p>
          {edited ? (
            <Body key={pane} s={edited} set={set} />
          ) : loadError !== null ? (
            <div className="options-error" role="alert">
              <p>{t("{what}: {error}", { what: t("Could not load settings"), error: loadError })}</p>
              <button className="btn" onClick={load}>
                {t("Retry")}
              </button>
            </div>
          ) : (
            <div className="options-loading">
              <Spinner />
            </div>
          )}
        </div>
      </div>
    </DialogFrame>
  );
}

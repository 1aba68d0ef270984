// The menus of the main window, built each time they open so they show the current state.
import { knownAppInfo, offersUpdates } from "../lib/buildFacts";
import { canPlay } from "../lib/files";
import { mark, t } from "../lib/i18n";
import { patchSettings, setUiPrefs, uiPref } from "../lib/settings";
import { translateKnownName } from "../lib/format";
import { THEMES } from "../lib/theme";
import { COLUMNS, defaultColumns, normalizeColumns } from "../lib/view";
import { getState, store, type MenuItem } from "../store";
import type { DownloadInfo } from "../types";
import { actions, isResumable, isStoppable } from "./actions";

export const SHORTCUT_PREFIX = "Ctrl+";
const SEP: MenuItem = { separator: true };

function selectedRows(): DownloadInfo[] {
  const s = getState();
  return s.selected.map((id) => s.downloads[id]).filter((r): r is DownloadInfo => r !== undefined);
}

export function queueSubmenu(want: "all" | "running" | "stopped", run: (id: string) => void): MenuItem[] {
  const queues = getState().queues;
  if (queues.length === 0) return [{ label: t("(no queues)"), disabled: true }];
  return queues.map((q) => {
    const name = translateKnownName(q.name);
    return {
      label: q.running ? t("{name}  (running)", { name }) : name,
      disabled: (want === "running" && !q.running) || (want === "stopped" && q.running),
      onClick: () => run(q.id),
    };
  });
}

export function listContextMenu(): MenuItem[] {
  const sel = selectedRows();
  if (sel.length === 0) {
    return [
      { label: t("Add URL…"), onClick: actions.addUrl },
      { label: t("Add batch download…"), onClick: actions.addBatch },
      SEP,
      { label: t("Select all"), shortcut: `${SHORTCUT_PREFIX}A`, onClick: actions.selectAll },
      { label: t("Delete completed…"), onClick: actions.deleteCompleted },
    ];
  }
  const one = sel.length === 1 ? sel[0] : undefined;
  const items: MenuItem[] = [];
  if (one && canPlay(one)) items.push({ label: t("Play"), onClick: () => void actions.play(one.id) });
  const done = one?.status === "completed";
  items.push(
    { label: t("Open"), disabled: !done, onClick: () => one && void actions.open(one.id) },
    { label: t("Open With…"), disabled: !done, onClick: () => one && void actions.openWith(one.id) },
    { label: t("Open Folder"), disabled: !one, onClick: () => one && void actions.openFolder(one.id) },
    { label: t("Move/Rename…"), disabled: !one, onClick: () => one && void actions.moveRename(one.id) },
  );
  if (one && /\.zip$/i.test(one.fileName) && (one.kind === "http" || one.kind === "ftp")) {
    items.push({
      label: t("Preview ZIP contents…"),
      onClick: () => store.openModal({ kind: "zipPreview", id: one.id }),
    });
  }
  items.push(
    SEP,
    { label: t("Redownload"), disabled: !one, onClick: () => one && void actions.redownload(one.id) },
    { label: t("Resume"), disabled: !sel.some(isResumable), onClick: () => void actions.resume() },
    { label: t("Stop"), disabled: !sel.some(isStoppable), onClick: () => void actions.stop() },
    {
      label: t("Refresh Download Address"),
      disabled: !one || one.status === "completed",
      onClick: () => one && void actions.refreshAddress(one.id),
    },
    SEP,
    { label: t("Add to Queue"), submenu: queueSubmenu("all", (q) => void actions.addToQueue(q)) },
    {
      label: t("Remove from Queue"),
      disabled: !sel.some((r) => r.queueId),
      onClick: () => void actions.removeFromQueue(),
    },
    SEP,
    { label: t("Remove"), shortcut: "Del", onClick: () => void actions.delete() },
    { label: t("Delete with File"), onClick: () => void actions.delete(undefined, true) },
    SEP,
    { label: sel.length === 1 ? t("Copy URL") : t("Copy URLs"), onClick: () => void actions.copyUrl() },
  );
  if (one) items.push({ label: t("Properties…"), onClick: () => actions.properties(one.id) });
  return items;
}

export function columnMenu(): MenuItem[] {
  const cols = normalizeColumns(uiPref("columns", null));
  return [
    ...COLUMNS.map((def) => ({
      label: t(def.title),
      checked: cols.find((c) => c.id === def.id)?.visible ?? false,
      disabled: def.id === "name",
      keepOpen: true,
      onClick: () => {
        const next = normalizeColumns(uiPref("columns", null)).map((c) =>
          c.id === def.id ? { ...c, visible: !c.visible } : c,
        );
        setUiPrefs({ columns: next });
        const popup = getState().popup;
        if (popup) store.openPopup({ ...popup, items: columnMenu() });
      },
    })),
    SEP,
    { label: t("Reset columns"), onClick: () => setUiPrefs({ columns: defaultColumns(), sort: null }) },
  ];
}

function themeMenu(): MenuItem[] {
  const current = getState().settings?.theme ?? "system";
  return THEMES.flatMap((th) => {
    const item: MenuItem = {
      label: t(th.name),
      radio: true,
      checked: current === th.id,
      onClick: () => void patchSettings({ theme: th.id }),
    };
    return th.id === "system" ? [item, SEP] : [item];
  });
}

export function menuBar(): { label: string; items: () => MenuItem[] }[] {
  return [
    {
      label: t("Tasks"),
      items: () => [
        { label: t("Add URL…"), shortcut: `${SHORTCUT_PREFIX}N`, onClick: actions.addUrl },
        { label: t("Add batch download…"), onClick: actions.addBatch },
        { label: t("Add batch from clipboard"), onClick: () => void actions.addBatchClipboard() },
        { label: t("Add links from files…"), onClick: () => void actions.import() },
        {
          label: t("Grab links copied to the clipboard"),
          checked: getState().settings?.monitorClipboard === true,
          onClick: () => void patchSettings({ monitorClipboard: !getState().settings?.monitorClipboard }),
        },
        SEP,
        { label: t("Site Grabber…"), onClick: actions.grabber },
        SEP,
        { label: t("Scheduler…"), onClick: () => actions.scheduler() },
        { label: t("Start queue"), submenu: queueSubmenu("stopped", (q) => void actions.startQueue(q)) },
        { label: t("Stop queue"), submenu: queueSubmenu("running", (q) => void actions.stopQueue(q)) },
        SEP,
        { label: t("Quit Zorv"), shortcut: `${SHORTCUT_PREFIX}Q`, onClick: () => void actions.quit() },
      ],
    },
    {
      label: t("File"),
      items: () => {
        const sel = selectedRows();
        const one = sel.length === 1 ? sel[0] : undefined;
        const done = one?.status === "completed";
        return [
          { label: t("Open"), disabled: !done, onClick: () => one && void actions.open(one.id) },
          { label: t("Open With…"), disabled: !done, onClick: () => one && void actions.openWith(one.id) },
          { label: t("Open Folder"), disabled: !one, onClick: () => one && void actions.openFolder(one.id) },
          { label: t("Move/Rename…"), disabled: !one, onClick: () => one && void actions.moveRename(one.id) },
          { label: t("Properties…"), disabled: !one, onClick: () => one && actions.properties(one.id) },
          SEP,
          { label: t("Import list…"), onClick: () => void actions.import() },
          { label: t("Export list…"), onClick: actions.export },
        ];
      },
    },
    {
      label: t("Downloads"),
      items: () => {
        const sel = selectedRows();
        const one = sel.length === 1 ? sel[0] : undefined;
        const limiter = getState().settings?.speedLimitEnabled === true;
        return [
          { label: t("Resume"), disabled: !sel.some(isResumable), onClick: () => void actions.resume() },
          { label: t("Stop"), disabled: !sel.some(isStoppable), onClick: () => void actions.stop() },
          { label: t("Resume all"), onClick: () => void actions.resumeAll() },
          { label: t("Stop all"), onClick: () => void actions.stopAll() },
          SEP,
          { label: t("Redownload"), disabled: !one, onClick: () => one && void actions.redownload(one.id) },
          {
            label: t("Refresh download address"),
            disabled: !one || one.status === "completed",
            onClick: () => one && void actions.refreshAddress(one.id),
          },
          SEP,
          { label: t("Delete…"), shortcut: "Del", disabled: sel.length === 0, onClick: () => void actions.delete() },
          { label: t("Delete completed…"), onClick: actions.deleteCompleted },
          SEP,
          {
            label: t("Speed limiter"),
            submenu: [
              {
                label: t("Turn on"),
                radio: true,
                checked: limiter,
                onClick: () => !limiter && void actions.speedLimiterToggle(),
              },
              {
                label: t("Turn off"),
                radio: true,
                checked: !limiter,
                onClick: () => limiter && void actions.speedLimiterToggle(),
              },
              SEP,
              { label: t("Settings…"), onClick: () => actions.options("speed") },
            ],
          },
          { label: t("Options…"), shortcut: `${SHORTCUT_PREFIX},`, onClick: () => actions.options() },
        ];
      },
    },
    {
      label: t("View"),
      items: () => {
        const style = getState().settings?.toolbarStyle ?? "large";
        const styleItem = (id: "large" | "small" | "text", label: string): MenuItem => ({
          label: t(label),
          radio: true,
          checked: style === id,
          onClick: () => void patchSettings({ toolbarStyle: id }),
        });
        return [
          {
            label: t("Toolbar"),
            checked: uiPref("showToolbar", true),
            onClick: () => setUiPrefs({ showToolbar: !uiPref("showToolbar", true) }),
          },
          {
            label: t("Toolbar style"),
            submenu: [
              styleItem("large", mark("Large icons")),
              styleItem("small", mark("Small icons")),
              styleItem("text", mark("Text only")),
            ],
          },
          {
            label: t("Categories panel"),
            checked: uiPref("showSidebar", true),
            onClick: () => setUiPrefs({ showSidebar: !uiPref("showSidebar", true) }),
          },
          { label: t("Columns"), submenu: columnMenu() },
          SEP,
          { label: t("Theme"), submenu: themeMenu() },
          SEP,
          { label: t("Find…"), shortcut: `${SHORTCUT_PREFIX}F`, onClick: actions.find },
        ];
      },
    },
    {
      label: t("Help"),
      items: () => [
        { label: t("Browser integration…"), onClick: actions.browser },
        ...(offersUpdates(knownAppInfo()) ? [{ label: t("Check for Updates…"), onClick: actions.checkUpdates }] : []),
        { label: t("Report a Bug or Suggest a Feature…"), onClick: actions.feedback },
        SEP,
        { label: t("About Zorv"), onClick: actions.about },
      ],
    },
  ];
}

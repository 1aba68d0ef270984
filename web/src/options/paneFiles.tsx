import { Folder } from "lucide-react";
import { useEffect, useState } from "react";
import { backend } from "../backend/backend";
import { useBackendEvent } from "../lib/hooks";
import { NumberBox } from "../controls/NumberBox";
import { Spinner } from "../controls/Spinner";
import { errorText } from "../lib/errors";
import { formatSize, translateKnownName } from "../lib/format";
import { mark, t } from "../lib/i18n";
import { actions } from "../main/actions";
import { store, useStore } from "../store";
import type { Category, ToolStatus } from "../types";
import { DEFAULT_EXTENSIONS, EXTENSION_LIST, LINE_LIST, SITE_WORDS } from "./lists";
import { bool, list, num, str, type PaneProps } from "./pane";
import { Choice, NumberRow, PathBox, PrefsRow, PrefsSection, SwitchRow, TextField, TextList } from "./prefs";
import { afterDelete, categoryFolder } from "./rules";

export function FileTypesPane({ s, set }: PaneProps) {
  const video = bool(s.showVideoButton, true);
  return (
    <>
      <PrefsSection title={t("Browser downloads")}>
        <SwitchRow
          label={t("Take over downloads from the browser")}
          checked={bool(s.captureEnabled, true)}
          onChange={(v) => set({ captureEnabled: v })}
        />
        <PrefsRow label={t("Skip Zorv while holding")} hint={t("The browser downloads the file itself.")}>
          <Choice
            label={t("Skip Zorv while holding")}
            value={str(s.skipKey, "alt")}
            options={[
              ["alt", "Alt / Option"],
              ["ctrl", "Ctrl"],
              ["shift", "Shift"],
              ["none", t("(none)")],
            ]}
            onChange={(v) => set({ skipKey: v })}
          />
        </PrefsRow>
        <PrefsRow label={t("Force Zorv with")} hint={t("Zorv takes the download whatever its type.")}>
          <Choice
            label={t("Force Zorv with")}
            value={str(s.forceKey, "insert")}
            options={[
              ["ctrl+alt", "Ctrl+Alt"],
              ["insert", "Insert"],
              ["none", t("(none)")],
            ]}
            onChange={(v) => set({ forceKey: v })}
          />
        </PrefsRow>
        <NumberRow
          label={t("Ignore files smaller than")}
          unit={t("KB")}
          min={0}
          max={10_000_000}
          value={num(s.captureMinSizeKb, 0)}
          onChange={(v) => set({ captureMinSizeKb: v })}
        />
      </PrefsSection>
      <PrefsSection
        title={t("Zorv takes over downloads of these file types")}
        footer={
          <>
            {t("Extensions without dots, separated by spaces.")}{" "}
            <button
              type="button"
              className="linkbtn"
              onClick={() => set({ captureExtensions: [...DEFAULT_EXTENSIONS] })}
            >
              {t("Restore the default list")}
            </button>
          </>
        }
      >
        <TextList
          label={t("Zorv takes over downloads of these file types")}
          kind={EXTENSION_LIST}
          rows={4}
          value={list(s.captureExtensions)}
          onChange={(v) => set({ captureExtensions: v })}
        />
      </PrefsSection>
      <PrefsSection
        title={t("Never take over downloads from these sites")}
        footer={t("One site per line. Wildcards (*) are allowed.")}
      >
        <TextList
          label={t("Never take over downloads from these sites")}
          kind={LINE_LIST}
          rows={3}
          placeholder={"*.example.com\nintranet.local"}
          value={list(s.excludedSites)}
          onChange={(v) => set({ excludedSites: v })}
        />
      </PrefsSection>
      <PrefsSection title={t("Video download button")}>
        <SwitchRow
          label={t("Show a download button over videos")}
          checked={video}
          onChange={(v) => set({ showVideoButton: v })}
        />
        <NumberRow
          label={t("Only for videos larger than")}
          unit={t("KB")}
          min={0}
          max={10_000_000}
          disabled={!video}
          value={num(s.mediaMinSizeKb, 0)}
          onChange={(v) => set({ mediaMinSizeKb: v })}
        />
        <PrefsRow label={t("No video button on these sites")} stacked>
          <TextList
            label={t("No video button on these sites")}
            kind={LINE_LIST}
            rows={2}
            placeholder="*.example.org"
            value={list(s.videoButtonExcludedSites)}
            onChange={(v) => set({ videoButtonExcludedSites: v })}
          />
        </PrefsRow>
      </PrefsSection>
    </>
  );
}

const categoryName = (c: Category) => (c.builtin ? translateKnownName(c.name) : c.name);

function typesText(c: Category): string {
  const ext = c.extensions ?? [];
  if (ext.length) return ext.join(" ");
  return (c.sites ?? []).length ? t("(all types)") : t("(everything else)");
}

export function SaveToPane({ s, set }: PaneProps) {
  const categories = (s.categories ?? []) as Category[];
  const [index, setIndex] = useState(0);
  const selected = categories[index];
  const defaultDir = str(s.defaultSaveDir);
  const own = bool(s.useCategoryFolders);
  const change = (patch: Partial<Category>) =>
    set({ categories: categories.map((c, i) => (i === index ? { ...c, ...patch } : c)) });
  const add = () => {
    const name = t("New category");
    const fresh: Category = {
      id: `user-${Date.now().toString(36)}`,
      name,
      extensions: [],
      saveDir: categoryFolder(defaultDir, name),
      builtin: false,
      sites: [],
    };
    set({ categories: [...categories, fresh] });
    setIndex(categories.length);
  };
  const remove = () => {
    if (!selected || selected.builtin) return;
    set({ categories: categories.filter((_, i) => i !== index) });
    setIndex(afterDelete(index));
  };
  return (
    <>
      <PrefsSection title={t("Default download folder")}>
        <PrefsRow label={t("Folder")} stacked>
          <PathBox
            mode="folder"
            title={t("Default download folder")}
            value={defaultDir}
            onChange={(v) => set({ defaultSaveDir: v })}
          />
        </PrefsRow>
        <SwitchRow
          label={t("Save each category to its own folder")}
          checked={own}
          onChange={(v) => set({ useCategoryFolders: v })}
        />
      </PrefsSection>
      <PrefsSection title={t("Categories")}>
        <div className="category-list" role="listbox" aria-label={t("Categories")}>
          {categories.map((c, i) => (
            <div
              key={c.id}
              role="option"
              aria-selected={i === index}
              className={`category-row${i === index ? " selected" : ""}`}
              title={(c.sites ?? []).join("\n") || undefined}
              onMouseDown={() => setIndex(i)}
            >
              <span className="category-icon" aria-hidden>
                <Folder strokeWidth={2} />
              </span>
              <span className="category-name">{categoryName(c)}</span>
              <span className="category-types dim">{typesText(c)}</span>
            </div>
          ))}
        </div>
        <div className="prefs-buttons">
          <button type="button" className="btn" onClick={add}>
            {t("Add…")}
          </button>
          <button
            type="button"
            className="btn"
            disabled={!selected || selected.builtin}
            title={selected?.builtin ? t("Built-in categories cannot be deleted") : undefined}
            onClick={remove}
          >
            {t("Delete")}
          </button>
        </div>
      </PrefsSection>
      {selected && (
        <PrefsSection title={t("Selected category")} key={selected.id}>
          <PrefsRow label={t("Name")}>
            <TextField
              label={t("Name")}
              value={categoryName(selected)}
              disabled={selected.builtin}
              onChange={(v) => change({ name: v })}
            />
          </PrefsRow>
          <PrefsRow label={t("Extensions")} stacked>
            <TextList
              label={t("Extensions")}
              kind={EXTENSION_LIST}
              rows={2}
              value={selected.extensions ?? []}
              onChange={(v) => change({ extensions: v })}
            />
          </PrefsRow>
          {selected.id !== "general" && (
            <PrefsRow
              label={t("Sites")}
              stacked
              hint={t(
                "Empty = any site. Checked against the download, page and referrer address. With no extensions: every file from these sites.",
              )}
            >
              <TextList
                label={t("Sites")}
                kind={SITE_WORDS}
                rows={1}
                placeholder="*.example.com downloads.example.org"
                value={selected.sites ?? []}
                onChange={(v) => change({ sites: v })}
              />
            </PrefsRow>
          )}
          <PrefsRow label={t("Folder")} stacked disabled={!own}>
            <PathBox
              mode="folder"
              title={t("Folder for {name}", { name: categoryName(selected) })}
              disabled={!own}
              value={selected.saveDir ?? ""}
              onChange={(v) => change({ saveDir: v })}
            />
          </PrefsRow>
        </PrefsSection>
      )}
    </>
  );
}

interface ServerLimit {
  pattern: string;
  maxConnections: number;
}

function ToolRow() {
  const path = useStore((st) => st.settings?.ytdlpPath);
  const [status, setStatus] = useState<ToolStatus | null>(null);
  // The back end's answer when it could not tell the status; the row shows it in place of
  // "Checking…", which would otherwise stay for as long as the pane is open.
  const [failed, setFailed] = useState<string | null>(null);
  const [busy, setBusy] = useState<"install" | "update" | null>(null);
  const [progress, setProgress] = useState<{ downloaded: number; total: number } | null>(null);
  useEffect(() => {
    let live = true;
    setFailed(null);
    backend.toolStatus().then(
      (st) => live && setStatus(st),
      (e: unknown) => {
        store.toast(errorText(e), "error");
        if (live) setFailed(errorText(e));
      },
    );
    return () => {
      live = false;
    };
  }, [path]);
  useBackendEvent("tool-progress", (p) => {
    if (typeof p.total === "number" && p.total > 0) setProgress({ downloaded: p.downloaded ?? 0, total: p.total });
  });
  const run = async (which: "install" | "update") => {
    setBusy(which);
    setProgress(null);
    try {
      const st = await (which === "install" ? backend.installTool() : backend.updateTool());
      setStatus(st);
      store.toast(t("yt-dlp {version} is ready", { version: st.version ?? "?" }));
    } catch (e) {
      const what = which === "install" ? mark("Could not install yt-dlp") : mark("Could not update yt-dlp");
      store.toast(t("{what}: {error}", { what: t(what), error: errorText(e) }), "error");
    } finally {
      setBusy(null);
    }
  };
  let hint: string;
  let warn = false;
  if (busy === "install") {
    hint = progress
      ? t("Installing yt-dlp… {done} of {total}", {
          done: formatSize(progress.downloaded),
          total: formatSize(progress.total),
        })
      : t("Installing yt-dlp…");
  } else if (busy === "update") hint = t("Updating yt-dlp…");
  else if (!status && failed !== null) {
    hint = failed;
    warn = true;
  } else if (!status) hint = t("Checking…");
  else if (status.found && status.managed)
    hint = t("yt-dlp {version}, installed by Zorv", { version: status.version ?? "?" });
  else if (status.found)
    hint = t("yt-dlp {version} at {path}", { version: status.version ?? "?", path: status.path ?? "" });
  else {
    hint = t("Not installed: Zorv can't download videos from YouTube and other sites yet.");
    warn = true;
  }
  return (
    <PrefsRow
      label={t("Videos from YouTube and other sites")}
      hint={<span className={warn ? "warn" : undefined}>{hint}</span>}
    >
      {busy ? (
        <Spinner />
      ) : status && !status.found && status.installable ? (
        <button type="button" className="btn primary" onClick={() => void run("install")}>
          {t("Install yt-dlp")}
        </button>
      ) : status?.found && status.managed ? (
        <button type="button" className="btn" onClick={() => void run("update")}>
          {t("Update now")}
        </button>
      ) : null}
    </PrefsRow>
  );
}

export function DownloadsPane({ s, set }: PaneProps) {
  const limits = (Array.isArray(s.serverLimits) ? s.serverLimits : []) as ServerLimit[];
  const setLimit = (i: number, patch: Partial<ServerLimit>) =>
    set({ serverLimits: limits.map((l, j) => (j === i ? { ...l, ...patch } : l)) });
  const connections = Array.from({ length: 32 }, (_, i) => [i + 1, String(i + 1)] as const);
  return (
    <>
      <PrefsSection title={t("Connections")}>
        <PrefsRow label={t("Connections per file")}>
          <Choice
            label={t("Connections per file")}
            value={num(s.maxConnections, 8)}
            options={connections}
            onChange={(v) => set({ maxConnections: v })}
          />
        </PrefsRow>
        <PrefsRow
          label={t("Per-server limits")}
          hint={t("Fewer connections for servers that refuse many at once.")}
          stacked
        >
          <div className="limit-rows">
            {limits.map((l, i) => (
              <div className="limit-row" key={i}>
                <TextField
                  label={t("Server")}
                  placeholder={t("Server")}
                  value={l.pattern}
                  onChange={(v) => setLimit(i, { pattern: v })}
                />
                <NumberBox
                  label={t("Connections")}
                  min={1}
                  max={32}
                  value={l.maxConnections}
                  onChange={(v) => setLimit(i, { maxConnections: v })}
                />
                <button
                  type="button"
                  className="btn"
                  onClick={() => set({ serverLimits: limits.filter((_, j) => j !== i) })}
                >
                  {t("Remove")}
                </button>
              </div>
            ))}
            <button
              type="button"
              className="btn"
              onClick={() => set({ serverLimits: [...limits, { pattern: "*.example.com", maxConnections: 2 }] })}
            >
              {t("Add server")}
            </button>
          </div>
        </PrefsRow>
      </PrefsSection>
      <PrefsSection title={t("Retries")}>
        <NumberRow
          label={t("Retries")}
          min={0}
          max={1000}
          value={num(s.maxRetries, 10)}
          onChange={(v) => set({ maxRetries: v })}
        />
        <NumberRow
          label={t("Wait between retries")}
          unit={t("sec")}
          min={0}
          max={3600}
          value={num(s.retryDelaySecs, 5)}
          onChange={(v) => set({ retryDelaySecs: v })}
        />
        <NumberRow
          label={t("Connection timeout")}
          unit={t("sec")}
          min={5}
          max={600}
          value={num(s.timeoutSecs, 30)}
          onChange={(v) => set({ timeoutSecs: v })}
        />
      </PrefsSection>
      <PrefsSection title={t("Files")}>
        <PrefsRow label={t("When the address or file already exists")}>
          <Choice
            label={t("When the address or file already exists")}
            value={s.duplicateAction}
            options={[
              ["ask", t("Ask me")],
              ["rename", t("Add a number to the new file name")],
              ["overwrite", t("Overwrite the existing file")],
              ["resume", t("Resume the existing download")],
            ]}
            onChange={(v) => set({ duplicateAction: v })}
          />
        </PrefsRow>
        <SwitchRow
          label={t("Use the server's date for the file's modification time")}
          checked={bool(s.setServerTime)}
          onChange={(v) => set({ setServerTime: v })}
        />
        <SwitchRow
          label={t("Mark downloaded files as coming from the internet")}
          checked={bool(s.markDownloadedFiles)}
          onChange={(v) => set({ markDownloadedFiles: v })}
        />
        <PrefsRow label={t("Leftover partial files")} hint={t("Partial files left by removed or crashed downloads.")}>
          <button type="button" className="btn" onClick={() => actions.orphans()}>
            {t("Find leftover partial files…")}
          </button>
        </PrefsRow>
      </PrefsSection>
      <PrefsSection title={t("Requests")}>
        <PrefsRow label={t("User agent")} hint={t("Empty: the built-in one.")} stacked>
          <TextField
            label={t("User agent")}
            placeholder="Mozilla/5.0 …"
            value={str(s.userAgent)}
            onChange={(v) => set({ userAgent: v })}
          />
        </PrefsRow>
        <SwitchRow
          label={t("Ignore certificate errors (unsafe)")}
          checked={bool(s.ignoreCertErrors)}
          onChange={(v) => set({ ignoreCertErrors: v })}
        />
      </PrefsSection>
      <PrefsSection title={t("Video and audio streams")}>
        <PrefsRow label={t("ffmpeg program")} hint={t("Empty: find it automatically.")} stacked>
          <PathBox
            mode="file"
            title={t("Locate ffmpeg")}
            placeholder={t("auto")}
            value={str(s.ffmpegPath)}
            onChange={(v) => set({ ffmpegPath: v })}
          />
        </PrefsRow>
        <ToolRow />
        <PrefsRow label={t("yt-dlp program")} hint={t("Empty: Zorv's copy, then the usual install locations.")} stacked>
          <PathBox
            mode="file"
            title={t("Locate yt-dlp")}
            placeholder={t("auto")}
            value={str(s.ytdlpPath)}
            onChange={(v) => set({ ytdlpPath: v })}
          />
        </PrefsRow>
        <SwitchRow
          label={t("Keep Zorv's copy of yt-dlp up to date")}
          checked={bool(s.ytdlpAutoUpdate, true)}
          onChange={(v) => set({ ytdlpAutoUpdate: v })}
        />
      </PrefsSection>
    </>
  );
}

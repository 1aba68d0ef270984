import { useEffect, useRef, useState } from "react";
import { invoke } from "../backend/backend";
import { holdReady } from "../frame/reports";
import type { ScreenProps } from "../frame/screenProps";
import { errorText, runCommand } from "../lib/errors";
import { chooseFolder } from "../lib/choosers";
import { coreSentence, formatDuration, formatSize } from "../lib/format";
import { useBackendEvent, useEscapeKey, useFitWindowHeight } from "../lib/hooks";
import { mark, t, tn } from "../lib/i18n";
import { closeCurrentWindow, setWindowTitle } from "../lib/window";
import { store, useStore } from "../store";
import type { PendingProbe, PendingView } from "../types";
import {
  CHOICE_TEXTS,
  type DuplicateChoice,
  type FolderCheck,
  duplicateChoices,
  folderProblemText,
  SPACE_SHORT_TEXT,
  spaceShortfall,
  preselectedChoice,
} from "./fileInfo";
import {
  AUDIO_ONLY_TEXT,
  FFMPEG_INSTALL_COMMAND,
  FFMPEG_TEXT,
  type MediaChoice,
  firstMediaChoice,
  installToolAndProbe,
  mediaEntryText,
  mediaRefusals,
  mediaRequest,
  needsFfmpeg,
  needsYtdlp,
  offersAudioChoice,
  siteFacts,
  thumbnailAddress,
} from "./fileInfoMedia";

const YTDLP_MISSING_TEXT = mark("Videos from web sites need yt-dlp, which is not installed.");
// How long the window may stay hidden for the probe's answer; the shell shows it after 3 s anyway.
const PROBE_HOLD_MS = 2000;
// "Download Later" files the download in the main queue, whose schedule starts it.
const LATER_QUEUE = "main";

function SiteFactRow({ label, value }: { label: string; value: string }) {
  return (
    <>
      <span className="dim">{label}</span>
      <span className="selectable ellipsis">{value}</span>
    </>
  );
}

// An address waiting to become a download: the user sees what the server said about it, may
// change the name and folder, and starts it now, keeps it for later or drops it.
export default function FileInfoWindow({ pendingId = 0 }: ScreenProps) {
  const [view, setView] = useState<PendingView | null>(null);
  const [probed, setProbed] = useState<PendingProbe | null>(null);
  const [name, setName] = useState("");
  const [folder, setFolder] = useState("");
  const [busy, setBusy] = useState(false);
  const [choice, setChoice] = useState<DuplicateChoice | null>(null);
  const [folderCheck, setFolderCheck] = useState<FolderCheck | null>(null);
  const [mediaChoice, setMediaChoice] = useState<MediaChoice>({ quality: null, audio: null });
  const [installing, setInstalling] = useState(false);
  const [installed, setInstalled] = useState<{ downloaded: number; total: number } | null>(null);
  const setting = useStore((s) => s.settings?.duplicateAction as string | undefined);
  // What the user typed is never overwritten by an answer that arrives later.
  const touched = useRef({ name: false, folder: false });
  const rootRef = useRef<HTMLDivElement>(null);
  useFitWindowHeight(rootRef);

  const takeProbe = (found: PendingProbe) => {
    setProbed(found);
    if (found.media) setMediaChoice(firstMediaChoice(found.media));
    if (!touched.current.name && found.fileName) setName(found.fileName);
    if (!touched.current.folder && found.saveDir) setFolder(found.saveDir);
  };

  useEffect(() => {
    setWindowTitle(t("Download File Info"));
    invoke("get_pending", { id: pendingId }).then(
      (found) => {
        setView(found);
        if (!touched.current.name && found.fileName) setName(found.fileName);
      },
      (error: unknown) =>
        store.toast(
          t("{what}: {error}", { what: t("This address is no longer waiting"), error: errorText(error) }),
          "error",
        ),
    );
    const probing = invoke("probe_pending", { id: pendingId });
    // The probe's answer brings the duplicate notice and its choices; the window shows once it is
    // there, so that its buttons are where they stay.
    holdReady(probing, PROBE_HOLD_MS);
    probing.then(takeProbe, () => undefined);
  }, [pendingId]);

  useBackendEvent("tool-progress", (p) => {
    if (typeof p.total === "number" && p.total > 0) setInstalled({ downloaded: p.downloaded ?? 0, total: p.total });
  });

  // The folder is tried as soon as it is known or changed, so that one the download could not
  // write to is named here and not after Start; the latest folder's answer is the one kept.
  useEffect(() => {
    const path = folder.trim();
    if (!path) {
      setFolderCheck(null);
      return;
    }
    let current = true;
    const timer = window.setTimeout(() => {
      invoke("check_folder", { path }).then(
        (found) => current && setFolderCheck(found),
        () => current && setFolderCheck(null),
      );
    }, 250);
    return () => {
      current = false;
      window.clearTimeout(timer);
    };
  }, [folder]);

  const sameTarget = !!probed && name.trim() === (probed.fileName ?? "") && folder.trim() === (probed.saveDir ?? "");
  const choices = probed ? duplicateChoices(probed, sameTarget) : [];
  const chosen = choices.length
    ? choice && choices.includes(choice)
      ? choice
      : preselectedChoice(choices, setting)
    : null;
  const sameTexts = [
    ...(probed?.duplicateOf != null ? [t("This address is already in your download list.")] : []),
    ...(choices.includes("overwrite")
      ? [t("A file named “{name}” already exists in this folder.", { name: name.trim() })]
      : []),
  ];
  const folderProblem = folderProblemText(folderCheck);
  const spaceShort = spaceShortfall(probed?.size ?? view?.size, folderCheck);
  const photos = probed?.photos ?? [];
  const media = probed?.media ?? null;
  const refusals = mediaRefusals(media);
  const facts = siteFacts(media, formatDuration);
  const thumbnail = thumbnailAddress(media);
  const blocked = !view || busy || installing || !!folderProblem || refusals.length > 0;

  const cancel = async () => {
    await runCommand(invoke("cancel_pending", { id: pendingId }));
    await closeCurrentWindow();
  };
  useEscapeKey(() => void cancel());

  const confirm = async (startNow: boolean) => {
    if (blocked) return;
    setBusy(true);
    const req = {
      url: view.url,
      startNow,
      ...(startNow ? {} : { queueId: LATER_QUEUE }),
      ...(name.trim() ? { fileName: name.trim() } : {}),
      ...(folder.trim() ? { saveDir: folder.trim() } : {}),
      ...(probed?.category ? { category: probed.category } : {}),
      ...(chosen ? { duplicateAction: chosen } : {}),
      // A plain file's size is known from the probe: the row shows it before the download runs.
      ...(media ? mediaRequest(media, mediaChoice) : typeof size === "number" && size > 0 ? { sizeHint: size } : {}),
    };
    const answer = await runCommand(invoke("confirm_pending", { id: pendingId, req }), "Could not add the address");
    setBusy(false);
    if (answer !== undefined) await closeCurrentWindow();
  };

  // Enter starts the download, as the default button; a focused button or list keeps its own Enter.
  const latestConfirm = useRef(confirm);
  latestConfirm.current = confirm;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Enter" || e.shiftKey || e.altKey || e.metaKey || e.ctrlKey || e.isComposing || e.defaultPrevented)
        return;
      if ((e.target as HTMLElement | null)?.closest?.("button, select, textarea, a")) return;
      e.preventDefault();
      void latestConfirm.current(true);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  // A post's photos become a link list of their own, and this single address is dropped.
  const addAllPhotos = async () => {
    if (busy) return;
    setBusy(true);
    const listed = await runCommand(
      invoke("new_pending_links", { urls: photos, source: "browser" }),
      "Could not add the photos",
    );
    setBusy(false);
    if (listed === undefined) return;
    await runCommand(invoke("cancel_pending", { id: pendingId }));
    await closeCurrentWindow();
  };

  // The page could not be read without the video-site tool: install it here and ask again, so
  // that the qualities appear in this window instead of after a restart of the addition.
  const installTool = async () => {
    if (installing) return;
    setInstalling(true);
    setInstalled(null);
    try {
      takeProbe(await installToolAndProbe(pendingId));
    } catch (error) {
      store.toast(t("{what}: {error}", { what: t("Could not install yt-dlp"), error: errorText(error) }), "error");
    } finally {
      setInstalling(false);
    }
  };

  const browse = async () => {
    const chosen = await chooseFolder(folder || undefined);
    if (chosen) {
      touched.current.folder = true;
      setFolder(chosen);
    }
  };

  const size = probed?.size ?? view?.size;
  return (
    <div className="complete-window fileinfo-window" ref={rootRef}>
      <div className="cw-grid">
        <span className="dim">{t("Address")}</span>
        <span className="selectable ellipsis">{view?.url ?? "…"}</span>
        <span className="dim">{t("Size")}</span>
        <span>{size != null ? formatSize(size) : probed ? t("Unknown") : "…"}</span>
        {facts.map((fact) => (
          <SiteFactRow key={fact.label} label={t(fact.label)} value={fact.value} />
        ))}
      </div>
      {thumbnail && (
        <img className="fi-thumbnail" src={thumbnail} alt={media?.site?.title ?? ""} referrerPolicy="no-referrer" />
      )}
      {probed?.warning && (
        <div className="hint">{coreSentence(probed.warning, probed.warningCode, probed.warningArgs)}</div>
      )}
      {needsYtdlp(probed) && (
        <div className="fi-notice inline">
          <span>
            {installing
              ? installed
                ? t("Installing yt-dlp… {done} of {total}", {
                    done: formatSize(installed.downloaded),
                    total: formatSize(installed.total),
                  })
                : t("Installing yt-dlp…")
              : t(YTDLP_MISSING_TEXT)}
          </span>
          <button className="btn primary" disabled={installing} onClick={() => void installTool()}>
            {t("Install yt-dlp")}
          </button>
        </div>
      )}
      {needsFfmpeg(media) && (
        <div className="fi-notice" role="note">
          {t(FFMPEG_TEXT, { command: FFMPEG_INSTALL_COMMAND })}
        </div>
      )}
      {media && media.variants.length + media.audio.length > 0 && (
        <label className="field">
          {t("Quality")}
          <select
            aria-label={t("Quality")}
            value={String(mediaChoice.quality ?? "")}
            onChange={(e) => {
              const value = e.target.value;
              setMediaChoice((c) => ({ ...c, quality: value === "audioOnly" ? "audioOnly" : Number(value) }));
            }}
          >
            {media.variants.map((v, i) => (
              <option key={`${i}-${v.id}`} value={String(i)}>
                {mediaEntryText(v, formatSize)}
              </option>
            ))}
            {media.audio.length > 0 && <option value="audioOnly">{t(AUDIO_ONLY_TEXT)}</option>}
          </select>
        </label>
      )}
      {media && offersAudioChoice(media) && (
        <label className="field">
          {t("Audio")}
          <select
            aria-label={t("Audio")}
            value={String(mediaChoice.audio ?? 0)}
            onChange={(e) => {
              const value = Number(e.target.value);
              setMediaChoice((c) => ({ ...c, audio: value }));
            }}
          >
            {media.audio.map((a, i) => (
              <option key={`${i}-${a.id}`} value={String(i)}>
                {mediaEntryText(a, formatSize)}
              </option>
            ))}
          </select>
        </label>
      )}
      {refusals.map((text) => (
        <div key={text} className="fi-notice problem" role="alert">
          {t(text)}
        </div>
      ))}
      {photos.length > 1 && (
        <div className="fi-notice inline">
          <span>{tn(photos.length, { other: "This post has {count} photos." }, { count: photos.length })}</span>
          <button className="btn" disabled={busy} onClick={() => void addAllPhotos()}>
            {t("Add all {count}", { count: photos.length })}
          </button>
        </div>
      )}
      <label className="field">
        {t("File name")}
        <input
          aria-label={t("File name")}
          spellCheck={false}
          value={name}
          onChange={(e) => {
            touched.current.name = true;
            setName(e.target.value);
          }}
        />
      </label>
      <label className="field">
        {t("Save to:")}
        <span className="pw-buttons">
          <input
            aria-label={t("Folder")}
            spellCheck={false}
            style={{ flex: 1 }}
            value={folder}
            onChange={(e) => {
              touched.current.folder = true;
              setFolder(e.target.value);
            }}
          />
          <button className="btn" onClick={() => void browse()}>
            …
          </button>
        </span>
      </label>
      {spaceShort && (
        <div className="fi-notice problem" role="alert">
          {t(SPACE_SHORT_TEXT, {
            needed: formatSize(spaceShort.needed),
            margin: formatSize(spaceShort.margin),
            free: formatSize(spaceShort.free),
          })}
        </div>
      )}
      {folderProblem && (
        <div className="fi-notice problem" role="alert">
          {t(folderProblem)}
          {folderCheck?.error ? ` (${folderCheck.error})` : ""}
        </div>
      )}
      {chosen && probed && (
        <fieldset className="fi-notice" aria-label={sameTexts.join(" ")}>
          {sameTexts.map((text) => (
            <div key={text}>{text}</div>
          ))}
          {choices.map((c) => (
            <label key={c} className="check">
              <input type="radio" name="duplicate" value={c} checked={chosen === c} onChange={() => setChoice(c)} />
              {t(CHOICE_TEXTS[c])}
            </label>
          ))}
        </fieldset>
      )}
      <div className="pw-buttons">
        <button className="btn" onClick={() => void cancel()}>
          {t("Cancel")}
        </button>
        <span className="spacer" />
        <button className="btn" disabled={blocked} onClick={() => void confirm(false)}>
          {t("Download Later")}
        </button>
        <button className="btn primary" autoFocus disabled={blocked} onClick={() => void confirm(true)}>
          {t("Start Download")}
        </button>
      </div>
    </div>
  );
}

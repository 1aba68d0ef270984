// A list of addresses waiting for the user: the links to download are ticked, narrowed by type,
// and added with one folder, category and queue, started now or kept for later. Addresses, file
// names and link texts come from pages and files: they are only ever rendered as text.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { backend, invoke } from "../backend/backend";
import type { ScreenProps } from "../frame/screenProps";
import { chooseFolder } from "../lib/choosers";
import { errorText } from "../lib/errors";
import { fileKind } from "../lib/files";
import { formatSize, translateKnownName } from "../lib/format";
import { useBackendEvent, useEscapeKey, useServerSizes } from "../lib/hooks";
import { mark, t, tn } from "../lib/i18n";
import { rowForKey, rowsInView, scrollRowIntoView } from "../lib/rows";
import { closeCurrentWindow, setWindowTitle } from "../lib/window";
import { store, useStore } from "../store";
import type { Category, Queue } from "../types";
import {
  addLinksRequest,
  ALL_TYPES,
  answerClashes,
  CLASH_ANSWER_TEXTS,
  clashCounts,
  settledAction,
  type ClashAnswer,
  type DuplicateAction,
  type LinkClash,
  chosenUrls,
  headerState,
  initialTicks,
  shownIndexes,
  SOURCE_TEXTS,
  tickRange,
  tickShown,
  typeChoices,
  type LinksForm,
  type PendingLinks,
} from "./links";
import type { SizeQueue } from "../lib/linkSizes";
import "./links.css";

const ROW = 24;
const OVERSCAN = 12;
const PAGE = 10;
const EXPIRED = mark("this link list has expired");
const NO_CATEGORIES: Category[] = [];
// One empty list until the links arrive, so the lists worked out from it are not redone each render.
const NO_LINKS: PendingLinks["links"] = [];

/** The size the list came with, else the one learned from the server, else nothing. */
function linkSize(link: { url: string; size?: number | null }, learned: SizeQueue | null): string {
  const size = typeof link.size === "number" ? link.size : learned?.size(link.url);
  return typeof size === "number" ? formatSize(size) : "";
}

function failureText(error: unknown): string {
  const text = errorText(error);
  return text === EXPIRED ? t(EXPIRED) : text;
}

export default function LinksWindow({ pendingId = 0 }: ScreenProps) {
  const [list, setList] = useState<PendingLinks | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [type, setType] = useState(ALL_TYPES);
  const [ticked, setTicked] = useState<Set<number>>(new Set());
  const [current, setCurrent] = useState<number | null>(null);
  const anchor = useRef<number | null>(null);
  const [form, setForm] = useState<LinksForm>({ folder: "", category: "", queueId: "" });
  const [queues, setQueues] = useState<Queue[]>([]);
  const [busy, setBusy] = useState(false);
  // The one question about the clashing links, with the adding it waits for.
  const [question, setQuestion] = useState<{ clashes: LinkClash[]; startNow: boolean } | null>(null);
  const duplicateSetting = useStore((s) => s.settings?.duplicateAction as string | undefined);
  const categories = useStore((s) => s.settings?.categories ?? NO_CATEGORIES);
  const body = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(300);

  useEffect(() => {
    setWindowTitle(t("Download Links"));
    invoke("get_pending_links", { id: pendingId }).then(
      (found) => {
        setList(found);
        setTicked(initialTicks(found));
      },
      (error: unknown) => setFailed(failureText(error)),
    );
    backend.listQueues().then(setQueues, () => undefined);
  }, [pendingId]);
  useBackendEvent("queues-changed", setQueues);

  const sizes = useServerSizes(pendingId);

  const links = list?.links ?? NO_LINKS;
  const types = useMemo(() => typeChoices(links), [links]);
  const shown = useMemo(() => shownIndexes(links, type), [links, type]);
  const chosen = chosenUrls(links, shown, ticked);
  const header = headerState(shown, ticked);
  const at = current === null ? -1 : shown.indexOf(current);

  useLayoutEffect(() => {
    const el = body.current;
    if (!el) return;
    const measure = () => setHeight(el.clientHeight);
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // Keep the current row in view.
  useLayoutEffect(() => {
    const el = body.current;
    if (!el || at < 0) return;
    scrollRowIntoView(el, at, ROW);
    setScrollTop(el.scrollTop);
  }, [at]);

  const cancel = async () => {
    await invoke("cancel_pending_links", { id: pendingId }).catch(() => undefined);
    await closeCurrentWindow();
  };
  useEscapeKey(() => (question ? setQuestion(null) : void cancel()));

  const send = async (urls: string[], startNow: boolean, action?: DuplicateAction) => {
    if (urls.length > 0) await invoke("add_links", { req: addLinksRequest(pendingId, urls, form, startNow, action) });
    else await invoke("cancel_pending_links", { id: pendingId });
    await closeCurrentWindow();
  };

  const addFailed = (error: unknown) => {
    const text = failureText(error);
    if (text === t(EXPIRED)) setFailed(text);
    else store.toast(t("{what}: {error}", { what: t("Could not add the links"), error: text }), "error");
  };

  // Before adding, every chosen link is checked against the download list and its folder, as
  // the file-information window checks one address; the setting settles the clashes, or the
  // user does once for all of them.
  const add = async (startNow: boolean) => {
    if (!list || busy || chosen.length === 0) return;
    setBusy(true);
    try {
      const clashes = await invoke("check_links", { req: addLinksRequest(pendingId, chosen, form, startNow) });
      const settled = settledAction(duplicateSetting, clashes);
      if (settled === "ask") setQuestion({ clashes, startNow });
      else await send(chosen, startNow, settled ?? undefined);
    } catch (error) {
      addFailed(error);
    } finally {
      setBusy(false);
    }
  };

  const answer = async (choice: ClashAnswer) => {
    if (!question || busy) return;
    setBusy(true);
    try {
      const { urls, duplicateAction } = answerClashes(chosen, question.clashes, choice);
      await send(urls, question.startNow, duplicateAction);
    } catch (error) {
      addFailed(error);
    } finally {
      setBusy(false);
      setQuestion(null);
    }
  };

  const browse = async () => {
    const picked = await chooseFolder(form.folder.trim() || undefined);
    if (picked) setForm((f) => ({ ...f, folder: picked }));
  };

  const click = (index: number, shift: boolean) => {
    const from = anchor.current;
    if (shift && from !== null) {
      setTicked((s) => tickRange(s, shown, from, index, s.has(from)));
    } else {
      setTicked((s) => {
        const next = new Set(s);
        if (!next.delete(index)) next.add(index);
        return next;
      });
      anchor.current = index;
    }
    setCurrent(index);
  };

  const onKey = (e: React.KeyboardEvent) => {
    if (shown.length === 0) return;
    const moved = rowForKey(e.key, at, shown.length, PAGE);
    if (moved !== null) setCurrent(shown[moved]!);
    else if (e.key === " ") {
      if (current !== null) click(current, e.shiftKey);
    } else if ((e.key === "a" || e.key === "A") && (e.ctrlKey || e.metaKey))
      setTicked((s) => tickShown(s, shown, true));
    else return;
    e.preventDefault();
    e.stopPropagation();
  };

  const { first, last } = rowsInView(scrollTop, height, shown.length, ROW, OVERSCAN);
  useEffect(() => {
    const inView = shown.slice(first, last).map((index) => links[index]);
    sizes?.want(inView.filter((l) => l !== undefined && typeof l.size !== "number").map((l) => l!.url));
  }, [first, last, shown, links, sizes]);
  const ready = list !== null && failed === null;

  return (
    <div className="links-window">
      <div className="links-head">
        <span className="links-source">{list && SOURCE_TEXTS[list.source] ? t(SOURCE_TEXTS[list.source]) : ""}</span>
        {list?.pageUrl && (
          <span className="dim selectable ellipsis" title={list.pageUrl}>
            {list.pageUrl}
          </span>
        )}
      </div>
      <div className="links-tools">
        <label className="links-type">
          {t("Type:")}
          <select aria-label={t("Type:")} value={type} disabled={!ready} onChange={(e) => setType(e.target.value)}>
            <option value={ALL_TYPES}>{`${t("(all types)")} (${links.length})`}</option>
            {types.map((c) => (
              <option key={c.ext} value={c.ext}>
                {`${c.ext === "" ? t("(no extension)") : c.ext} (${c.count})`}
              </option>
            ))}
          </select>
        </label>
        <span className="spacer" />
        <span className="dim links-count">
          {tn(chosen.length, { other: "{n} of {total} selected" }, { total: shown.length })}
        </span>
      </div>
      <div className="links-table">
        <div className="links-tr links-header" role="row">
          <span className="links-cell">
            <input
              type="checkbox"
              aria-label={t("Select all")}
              disabled={!ready || shown.length === 0}
              checked={header === "all"}
              ref={(el) => {
                if (el) el.indeterminate = header === "some";
              }}
              onChange={() => setTicked((s) => tickShown(s, shown, header !== "all"))}
            />
          </span>
          <span className="links-cell">{t("File name")}</span>
          <span className="links-cell">{t("Type")}</span>
          <span className="links-cell links-size">{t("Size")}</span>
          <span className="links-cell">{t("Address")}</span>
          <span className="links-cell">{t("Link text")}</span>
        </div>
        <div
          className="links-body"
          ref={body}
          tabIndex={0}
          role="grid"
          aria-label={t("Links")}
          aria-multiselectable
          onKeyDown={onKey}
          onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
        >
          {failed !== null ? (
            <div className="links-empty err" role="alert">
              {failed}
            </div>
          ) : list === null ? (
            <div className="links-empty dim">…</div>
          ) : (
            <div style={{ height: shown.length * ROW, position: "relative" }}>
              {shown.slice(first, last).map((index, k) => {
                const l = links[index]!;
                const on = ticked.has(index);
                return (
                  <div
                    key={index}
                    role="row"
                    aria-selected={on}
                    data-index={index}
                    className={`links-tr links-row${on ? " ticked" : ""}${index === current ? " current" : ""}`}
                    style={{ top: (first + k) * ROW }}
                    onMouseDown={(e) => {
                      e.preventDefault();
                      body.current?.focus();
                      click(index, e.shiftKey);
                    }}
                  >
                    <span className="links-cell">
                      <input type="checkbox" tabIndex={-1} readOnly checked={on} aria-label={l.fileName || l.url} />
                    </span>
                    <span className="links-cell links-name" title={l.fileName}>
                      <span className={`kind-icon kind-${fileKind(l.fileName)}`} aria-hidden />
                      <span className="ellipsis">{l.fileName}</span>
                    </span>
                    <span className="links-cell">{l.ext}</span>
                    <span className="links-cell links-size">{linkSize(l, sizes)}</span>
                    <span className="links-cell" title={l.url}>
                      {l.url}
                    </span>
                    <span className="links-cell" title={l.text}>
                      {l.text}
                    </span>
                  </div>
                );
              })}
            </div>
          )}
        </div>
      </div>
      <div className="links-form">
        <label className="links-label" htmlFor="links-folder">
          {t("Save to:")}
        </label>
        <span className="pw-buttons">
          <input
            id="links-folder"
            aria-label={t("Folder")}
            spellCheck={false}
            placeholder={t("The folder of each file's category")}
            value={form.folder}
            onChange={(e) => setForm({ ...form, folder: e.target.value })}
          />
          <button className="btn" aria-label={t("Choose a folder")} onClick={() => void browse()}>
            …
          </button>
        </span>
        <label className="links-label" htmlFor="links-category">
          {t("Category:")}
        </label>
        <span className="pw-buttons">
          <select
            id="links-category"
            value={form.category}
            onChange={(e) => setForm({ ...form, category: e.target.value })}
          >
            <option value="">{t("Category by file type")}</option>
            {categories.map((c) => (
              <option key={c.id} value={c.id}>
                {translateKnownName(c.name)}
              </option>
            ))}
          </select>
          <label className="links-label" htmlFor="links-queue">
            {t("Queue:")}
          </label>
          <select id="links-queue" value={form.queueId} onChange={(e) => setForm({ ...form, queueId: e.target.value })}>
            <option value="">{t("No queue")}</option>
            {queues.map((q) => (
              <option key={q.id} value={q.id}>
                {translateKnownName(q.name)}
              </option>
            ))}
          </select>
        </span>
      </div>
      {question && (
        <ClashQuestion
          clashes={question.clashes}
          chosen={chosen.length}
          busy={busy}
          onAnswer={(c) => void answer(c)}
          onBack={() => setQuestion(null)}
        />
      )}
      <div className="pw-buttons">
        <button className="btn" onClick={() => void cancel()}>
          {t("Cancel")}
        </button>
        <span className="spacer" />
        <button className="btn" disabled={!ready || busy || chosen.length === 0} onClick={() => void add(false)}>
          {t("Later")}
        </button>
        <button
          className="btn primary"
          autoFocus
          disabled={!ready || busy || chosen.length === 0}
          onClick={() => void add(true)}
        >
          {t("Download")}
        </button>
      </div>
    </div>
  );
}

function ClashQuestion({
  clashes,
  chosen,
  busy,
  onAnswer,
  onBack,
}: {
  clashes: LinkClash[];
  chosen: number;
  busy: boolean;
  onAnswer: (answer: ClashAnswer) => void;
  onBack: () => void;
}) {
  const { listed, onDisk, total } = clashCounts(clashes);
  const answers: ClashAnswer[] = ["skip", "rename", "overwrite"];
  return (
    <div className="links-question-cover">
      <div className="links-question" role="alertdialog" aria-modal="true" aria-labelledby="links-question-title">
        <div id="links-question-title" className="links-question-title">
          {tn(
            total,
            { one: "{n} of the {total} links is already there", other: "{n} of the {total} links are already there" },
            { total: chosen },
          )}
        </div>
        {listed > 0 && (
          <div>
            {tn(listed, {
              one: "{n} address is already in your download list.",
              other: "{n} addresses are already in your download list.",
            })}
          </div>
        )}
        {onDisk > 0 && (
          <div>
            {tn(onDisk, {
              one: "{n} file already exists in its folder.",
              other: "{n} files already exist in their folders.",
            })}
          </div>
        )}
        <div className="pw-buttons">
          <button className="btn" disabled={busy} onClick={onBack}>
            {t("Back")}
          </button>
          <span className="spacer" />
          {answers.map((a, i) => (
            <button
              key={a}
              className={`btn${i === 0 ? " primary" : ""}`}
              autoFocus={i === 0}
              disabled={busy}
              onClick={() => onAnswer(a)}
            >
              {t(CLASH_ANSWER_TEXTS[a])}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}

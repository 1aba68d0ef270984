// What is inside a download's ZIP archive, read from its table of contents. Entry names come
// from a remote file: they are only ever rendered as text.
import { ChevronDown, ChevronRight, File, Folder, TriangleAlert } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { backend } from "../backend/backend";
import { DialogFrame } from "../controls/DialogFrame";
import { errorText } from "../lib/errors";
import { formatDate, formatSize } from "../lib/format";
import { mark, t, tn } from "../lib/i18n";
import { rowForKey, rowsInView, scrollRowIntoView } from "../lib/rows";
import { useStore, type ModalOf } from "../store";
import type { ZipListing } from "../types";
import {
  buildTree,
  countFolders,
  folderKeys,
  highlightParts,
  initialOpen,
  nextSort,
  normaliseFilter,
  savedFraction,
  sortTree,
  visibleRows,
  type Row,
  type Sort,
  type SortKey,
} from "./tree";
import "./zip.css";

const ROW = 24;
const INDENT = 16;
const OVERSCAN = 16;
const PAGE = 12;

const COLUMNS: readonly [SortKey, string][] = [
  ["name", mark("Name")],
  ["size", mark("Size")],
  ["packed", mark("Packed")],
  ["saved", mark("Saved")],
  ["modified", mark("Modified")],
];

const percent = (f: number) => `${Math.round(f * 100)}%`;
const filesText = (n: number) => tn(n, { one: "{n} file", other: "{n} files" });
const foldersText = (n: number) => tn(n, { one: "{n} folder", other: "{n} folders" });

function Name({ name, filter }: { name: string; filter: string }) {
  return (
    <>
      {highlightParts(name, filter).map((p, i) =>
        p.hit ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>,
      )}
    </>
  );
}

export function ZipPreviewDialog({ modal, close }: { modal: ModalOf<"zipPreview">; close: () => void }) {
  const id = modal.id as number;
  const fileName = useStore((s) => s.downloads[id]?.fileName);
  const name = fileName || t("archive");
  const [listing, setListing] = useState<ZipListing | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [sort, setSort] = useState<Sort>({ key: "name", asc: true });
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [filter, setFilter] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(360);
  const body = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const asked = useRef(false);

  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    backend.zipPreview(id).then(
      (l) => setListing(l),
      (e: unknown) => setError(errorText(e)),
    );
  }, [id]);

  const tree = useMemo(() => (listing ? buildTree(listing.entries) : null), [listing]);
  useEffect(() => {
    if (tree) setOpen(initialOpen(tree));
  }, [tree]);
  const sorted = useMemo(() => (tree ? sortTree(tree, sort) : null), [tree, sort]);
  const rows = useMemo<Row[]>(() => (sorted ? visibleRows(sorted, open, filter) : []), [sorted, open, filter]);
  const folders = useMemo(() => (tree ? folderKeys(tree) : []), [tree]);
  const filtering = normaliseFilter(filter) !== "";
  const selIndex = selected === null ? -1 : rows.findIndex((r) => r.node.key === selected);
  const current = selIndex >= 0 ? rows[selIndex]! : null;

  useLayoutEffect(() => {
    const el = body.current;
    if (el) setHeight(el.clientHeight);
  }, [listing]);

  // Keep the selected row in view.
  useLayoutEffect(() => {
    const el = body.current;
    if (!el || selIndex < 0) return;
    scrollRowIntoView(el, selIndex, ROW);
    setScrollTop(el.scrollTop);
  }, [selIndex]);

  const toggle = (key: string) =>
    setOpen((o) => {
      const next = new Set(o);
      if (!next.delete(key)) next.add(key);
      return next;
    });

  const onKey = (e: React.KeyboardEvent) => {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "f") {
      e.preventDefault();
      search.current?.focus();
      return;
    }
    if (rows.length === 0) return;
    const go = (i: number) => setSelected(rows[Math.max(0, Math.min(rows.length - 1, i))]!.node.key);
    const at = selIndex;
    const moved = rowForKey(e.key, at, rows.length, PAGE);
    if (moved !== null) go(moved);
    else
      switch (e.key) {
        case "ArrowRight":
          if (current?.node.isDir) {
            if (!current.open) toggle(current.node.key);
            else if (rows[at + 1]?.parent === current.node.key) go(at + 1);
          }
          break;
        case "ArrowLeft":
          if (current?.node.isDir && current.open && !filtering) toggle(current.node.key);
          else if (current?.parent) setSelected(current.parent);
          break;
        case "Enter":
        case " ":
          if (current?.node.isDir) toggle(current.node.key);
          break;
        default:
          return;
      }
    e.preventDefault();
    e.stopPropagation();
  };

  const { first, last } = rowsInView(scrollTop, height, rows.length, ROW, OVERSCAN);

  let status: string;
  if (current) {
    const n = current.node;
    status = n.isDir ? `${n.key} — ${filesText(n.files)}, ${formatSize(n.size)}` : `${n.key} — ${formatSize(n.size)}`;
  } else if (tree) {
    const saved = savedFraction(tree);
    status = `${filesText(tree.files)}, ${foldersText(countFolders(tree))}  ·  ${formatSize(tree.size)} → ${formatSize(tree.compressedSize)}`;
    if (saved !== null && saved > 0) status += ` (${t("{pct} smaller", { pct: percent(saved) })})`;
  } else status = "";

  let empty: JSX.Element | null = null;
  if (error !== null) {
    empty = (
      <div className="zip-empty err" role="alert">
        <TriangleAlert className="state-icon" aria-hidden strokeWidth={2} /> {error}
      </div>
    );
  } else if (!listing) empty = <div className="zip-empty dim">{t("Reading the archive's table of contents…")}</div>;
  else if (rows.length === 0)
    empty = (
      <div className="zip-empty dim">{filtering ? t("Nothing matches the filter.") : t("The archive is empty.")}</div>
    );

  return (
    <DialogFrame
      uid={modal.uid}
      title={t("Contents of {name}", { name })}
      width={800}
      onClose={close}
      footerRight={
        <button className="btn primary" onClick={close}>
          {t("Close")}
        </button>
      }
    >
      <div className="zip-head">
        <span className="kind-icon big kind-archive" aria-hidden />
        <div>
          <div className="zip-name">{name}</div>
          <div className="dim">
            {t("ZIP archive")}
            {listing && ` — ${formatSize(listing.totalSize)}`}
          </div>
        </div>
      </div>
      <div className="zip-tools">
        <button className="btn" disabled={!listing || filtering} onClick={() => setOpen(new Set())}>
          {t("Collapse all")}
        </button>
        <button
          className="btn"
          disabled={!listing || filtering || folders.length === 0}
          onClick={() => setOpen(new Set(folders))}
        >
          {t("Expand all")}
        </button>
        <input
          ref={search}
          className="prefs-input zip-search"
          type="search"
          placeholder={t("Find in the archive")}
          aria-label={t("Find in the archive")}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape" && filter !== "") {
              e.preventDefault();
              e.nativeEvent.stopImmediatePropagation();
              setFilter("");
            } else if (e.key === "ArrowDown" && rows.length) {
              e.preventDefault();
              setSelected(rows[0]!.node.key);
              body.current?.focus();
            }
          }}
        />
      </div>
      <div className="zip-table">
        <div className="zip-tr zip-header" role="row">
          {COLUMNS.map(([key, label]) => (
            <button key={key} className={`zip-th col-${key}`} onClick={() => setSort((s) => nextSort(s, key))}>
              {t(label)}
              {sort.key === key && <span className="sort-mark">{sort.asc ? " ▲" : " ▼"}</span>}
            </button>
          ))}
        </div>
        <div
          className="zip-body"
          ref={body}
          tabIndex={0}
          role="tree"
          aria-label={t("Contents of {name}", { name })}
          onKeyDown={onKey}
          onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
        >
          {empty ?? (
            <div style={{ height: rows.length * ROW, position: "relative" }}>
              {rows.slice(first, last).map((r, i) => {
                const n = r.node;
                const saved = savedFraction(n);
                return (
                  <div
                    key={n.key + (n.isDir ? "/" : "")}
                    role="treeitem"
                    aria-selected={n.key === selected}
                    aria-expanded={n.isDir ? r.open : undefined}
                    className={`zip-tr zip-row${n.key === selected ? " selected" : ""}`}
                    style={{ top: (first + i) * ROW }}
                    onMouseDown={() => setSelected(n.key)}
                    onDoubleClick={() => n.isDir && toggle(n.key)}
                  >
                    <span className="zip-cell col-name" style={{ paddingLeft: 6 + r.depth * INDENT }}>
                      <span
                        className="zip-twisty"
                        onMouseDown={(e) => {
                          if (!n.isDir) return;
                          e.stopPropagation();
                          setSelected(n.key);
                          toggle(n.key);
                        }}
                      >
                        {n.isDir ? (
                          r.open ? (
                            <ChevronDown className="chevron" aria-hidden strokeWidth={2} />
                          ) : (
                            <ChevronRight className="chevron" aria-hidden strokeWidth={2} />
                          )
                        ) : (
                          ""
                        )}
                      </span>
                      <span className={n.isDir ? "zip-folder" : "zip-file"} aria-hidden>
                        {n.isDir ? <Folder strokeWidth={2} /> : <File strokeWidth={2} />}
                      </span>
                      <span className="zip-label">
                        <Name name={n.name} filter={filter} />
                      </span>
                    </span>
                    <span className="zip-cell col-size">{formatSize(n.size)}</span>
                    <span className="zip-cell col-packed">{formatSize(n.compressedSize)}</span>
                    <span className="zip-cell col-saved">
                      {saved !== null && (
                        <>
                          <span className="zip-bar">
                            <span style={{ width: percent(saved) }} />
                          </span>
                          {percent(saved)}
                        </>
                      )}
                    </span>
                    <span className="zip-cell col-modified">{formatDate(n.modified)}</span>
                  </div>
                );
              })}
            </div>
          )}
        </div>
      </div>
      <div className="zip-status dim">{status}</div>
    </DialogFrame>
  );
}

import { Download } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { openContextMenu } from "../controls/PopupHost";
import { t } from "../lib/i18n";
import { rowsInView, scrollRowIntoView } from "../lib/rows";
import { setUiPrefs, useUiPref } from "../lib/settings";
import {
  clickSelect,
  columnDef,
  computeView,
  fitColumns,
  keySelect,
  nextSort,
  normalizeColumns,
  type NavKey,
  type Sort,
  type View,
} from "../lib/view";
import { getState, store, useStore } from "../store";
import { actions, publishView } from "./actions";
import { Row } from "./cells";
import { columnMenu, listContextMenu } from "./menus";
import { ToolTip, useToolTips } from "./toolTip";

export const ROW_HEIGHT = 28;
const OVERSCAN = 12;
const NAV_KEYS: readonly string[] = ["ArrowDown", "ArrowUp", "PageDown", "PageUp", "Home", "End"];

export function DownloadList() {
  const downloads = useStore((s) => s.downloads);
  const loaded = useStore((s) => s.loaded);
  const node = useStore((s) => s.node);
  const search = useStore((s) => s.search);
  const queues = useStore((s) => s.queues);
  const selected = useStore((s) => s.selected);
  const storedColumns = useUiPref<unknown>("columns", null);
  const sort = useUiPref<Sort | null>("sort", null);
  const allColumns = useMemo(() => normalizeColumns(storedColumns).filter((c) => c.visible), [storedColumns]);
  const prevView = useRef<View | null>(null);
  const view = useMemo(() => {
    const v = computeView({ downloads, node, search, sort, queues }, prevView.current);
    prevView.current = v;
    return v;
  }, [downloads, node, search, sort, queues]);
  const ids = view.ids;
  useEffect(() => publishView(ids), [ids]);

  const covered = useStore((s) => s.modals.length > 0 || s.popup !== null);
  const tips = useToolTips(covered, { atPointer: true });
  const body = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState({ top: 0, height: 600 });
  const [room, setRoom] = useState(0);
  useEffect(() => {
    const el = body.current;
    if (!el) return;
    const measure = () => {
      setScroll({ top: el.scrollTop, height: el.clientHeight });
      setRoom(el.clientWidth);
    };
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const columns = useMemo(() => fitColumns(allColumns, room), [allColumns, room]);
  const aligns = useMemo(() => Object.fromEntries(columns.map((c) => [c.id, columnDef(c.id).align])), [columns]);

  const resizing = useRef(false);
  const startResize = (e: MouseEvent, id: string) => {
    e.preventDefault();
    e.stopPropagation();
    const startX = e.clientX;
    const all = normalizeColumns(storedColumns);
    const col = all.find((c) => c.id === id);
    if (!col) return;
    // From the width drawn, which a narrow window may have made smaller than the stored one.
    const start = columns.find((c) => c.id === id)?.width ?? col.width;
    resizing.current = true;
    document.documentElement.classList.add("resizing");
    const move = (ev: globalThis.MouseEvent) => {
      const width = Math.max(columnDef(col.id).min, start + ev.clientX - startX);
      setUiPrefs({ columns: all.map((c) => (c.id === id ? { ...c, width } : c)) });
    };
    const up = () => {
      document.removeEventListener("mousemove", move);
      document.removeEventListener("mouseup", up);
      document.documentElement.classList.remove("resizing");
      setTimeout(() => (resizing.current = false), 0);
    };
    document.addEventListener("mousemove", move);
    document.addEventListener("mouseup", up);
  };

  const scrollTo = (id: number) => {
    const el = body.current;
    const at = ids.indexOf(id);
    if (!el || at < 0) return;
    scrollRowIntoView(el, at, ROW_HEIGHT);
  };

  const onKey = (e: KeyboardEvent) => {
    if (!NAV_KEYS.includes(e.key)) return;
    e.preventDefault();
    const s = getState();
    const pageRows = Math.floor((body.current?.clientHeight ?? ROW_HEIGHT) / ROW_HEIGHT);
    const r = keySelect(ids, s, e.key as NavKey, e.shiftKey, pageRows);
    if (!r) return;
    store.select(r.selection.selected, r.selection.anchor);
    scrollTo(r.target);
  };

  const onRowMouse = (e: MouseEvent) => {
    const rowEl = (e.target as HTMLElement).closest<HTMLElement>(".row");
    if (!rowEl) {
      store.select([], null);
      if (e.button === 2) openContextMenu(e, listContextMenu());
      return;
    }
    const id = Number(rowEl.dataset.id);
    const s = getState();
    const next = clickSelect(ids, s, id, {
      button: e.button === 2 ? "right" : "left",
      shift: e.shiftKey,
      ctrl: e.ctrlKey || e.metaKey,
    });
    if (next !== s) store.select(next.selected, next.anchor);
    if (e.button === 2) openContextMenu(e, listContextMenu());
  };

  const { first, last } = rowsInView(scroll.top, scroll.height, ids.length, ROW_HEIGHT, OVERSCAN);
  const selectedSet = useMemo(() => new Set(selected), [selected]);
  const totalWidth = columns.reduce((sum, c) => sum + c.width, 0);

  return (
    // Only the rows in view are in the page, so the grid states how many rows it has (the header
    // row is the first) and each row its place among them.
    <div className="list" role="grid" aria-rowcount={ids.length + 1} aria-multiselectable>
      <div
        className="list-header"
        style={{ minWidth: totalWidth }}
        role="row"
        aria-rowindex={1}
        onContextMenu={(e) => openContextMenu(e, columnMenu())}
      >
        {columns.map((c) => (
          <div
            key={c.id}
            className={`hcell ${columnDef(c.id).align}`}
            style={{ width: c.width }}
            role="columnheader"
            data-col={c.id}
            onClick={() => {
              if (resizing.current) return;
              setUiPrefs({ sort: nextSort(sort, c.id) });
            }}
          >
            <span className="hlabel">{t(columnDef(c.id).title)}</span>
            {sort?.col === c.id && <span className="sort-mark">{sort.dir === "asc" ? "▲" : "▼"}</span>}
            <span className="resize" onMouseDown={(e) => startResize(e, c.id)} onClick={(e) => e.stopPropagation()} />
          </div>
        ))}
        <div className="hcell filler" aria-hidden />
      </div>
      <div
        className="list-body"
        ref={body}
        tabIndex={0}
        onScroll={(e) => {
          tips.hide();
          setScroll({ top: e.currentTarget.scrollTop, height: e.currentTarget.clientHeight });
        }}
        onKeyDown={onKey}
        onMouseDown={onRowMouse}
        {...tips.handlers}
        onDoubleClick={(e) => {
          const rowEl = (e.target as HTMLElement).closest<HTMLElement>(".row");
          if (rowEl) actions.activate(Number(rowEl.dataset.id));
        }}
      >
        <div className="list-inner" style={{ height: ids.length * ROW_HEIGHT, minWidth: totalWidth }}>
          {ids.slice(first, last).map((id, i) => {
            const row = downloads[id];
            return (
              row && (
                <Row
                  key={id}
                  row={row}
                  columns={columns}
                  queues={queues}
                  selected={selectedSet.has(id)}
                  index={first + i}
                  top={(first + i) * ROW_HEIGHT}
                  aligns={aligns}
                />
              )
            );
          })}
        </div>
        {loaded && ids.length === 0 && <EmptyList search={search} node={node} />}
      </div>
      <ToolTip shown={tips.shown} />
    </div>
  );
}

function EmptyList({ search, node }: { search: string; node: string }) {
  if (search.trim()) return <div className="empty">{t("No downloads match “{search}”.", { search })}</div>;
  if (node !== "all") return <div className="empty">{t("Nothing in this view.")}</div>;
  return (
    <div className="empty">
      <div className="empty-icon">
        <Download aria-hidden strokeWidth={1.5} />
      </div>
      <div>{t("No downloads yet. Use Add URL or drop a link here.")}</div>
      <button className="btn primary" onClick={actions.addUrl}>
        {t("Add URL")}
      </button>
    </div>
  );
}

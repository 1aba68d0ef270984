import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import {
  CalendarClock,
  ChevronDown,
  CirclePause,
  CirclePlay,
  CircleStop,
  ListChecks,
  Play,
  Plus,
  Puzzle,
  ScanSearch,
  Search,
  Settings,
  Square,
  Trash2,
  type LucideIcon,
} from "lucide-react";
import { flushSync } from "react-dom";
import { openMenuBelow } from "../controls/PopupHost";
import { currentLanguage, mark, t } from "../lib/i18n";
import { store, useStore } from "../store";
import { activeCount, listCounts, type Counts } from "../lib/counts";
import type { Rows } from "../lib/merge";
import { actions, isResumable, isStoppable, registerSearchFocus } from "./actions";
import { queueSubmenu, SHORTCUT_PREFIX } from "./menus";
import { ToolTip, useToolTips } from "./toolTip";
import { fitToolbar, splitInTwo, type Fit } from "./toolbarFit";
import type { MenuItem } from "../store";

interface ButtonDef {
  id: string;
  label: string;
  tip: string;
  icon: LucideIcon;
  group?: boolean;
  enabled: (facts: Facts) => boolean;
  run: (el: HTMLElement) => void;
}

// What the buttons' states depend on, worked out once a render: the toolbar is drawn again on
// every progress tick, with a list and a selection that may each hold 100,000 rows.
interface Facts {
  anySelected: boolean;
  resumable: boolean;
  stoppable: boolean;
  anyStoppable: boolean;
}

function facts(selectedIds: readonly number[], downloads: Rows, counts: Counts): Facts {
  let anySelected = false;
  let resumable = false;
  let stoppable = false;
  for (const id of selectedIds) {
    const r = downloads[id];
    if (!r) continue;
    anySelected = true;
    resumable ||= isResumable(r);
    stoppable ||= isStoppable(r);
    if (resumable && stoppable) break;
  }
  return { anySelected, resumable, stoppable, anyStoppable: activeCount(counts) + (counts["status:queued"] ?? 0) > 0 };
}

const always = () => true;

const BUTTONS: ButtonDef[] = [
  {
    id: "add",
    label: mark("Add URL"),
    tip: mark("Add a download address ({key})"),
    icon: Plus,
    enabled: always,
    run: () => actions.addUrl(),
  },
  {
    id: "resume",
    label: mark("Resume"),
    tip: mark("Resume the selected downloads"),
    icon: Play,
    group: true,
    enabled: (f) => f.resumable,
    run: () => void actions.resume(),
  },
  {
    id: "stop",
    label: mark("Stop"),
    tip: mark("Stop the selected downloads"),
    icon: Square,
    enabled: (f) => f.stoppable,
    run: () => void actions.stop(),
  },
  {
    id: "stopAll",
    label: mark("Stop All"),
    tip: mark("Stop every download and queue"),
    icon: CircleStop,
    enabled: (f) => f.anyStoppable,
    run: () => void actions.stopAll(),
  },
  {
    id: "delete",
    label: mark("Delete"),
    tip: mark("Delete the selected downloads (Del)"),
    icon: Trash2,
    group: true,
    enabled: (f) => f.anySelected,
    run: () => void actions.delete(),
  },
  {
    id: "deleteCompleted",
    label: mark("Delete Completed"),
    tip: mark("Remove every completed download from the list"),
    icon: ListChecks,
    enabled: always,
    run: () => actions.deleteCompleted(),
  },
  {
    id: "options",
    label: mark("Options"),
    tip: mark("Options"),
    icon: Settings,
    group: true,
    enabled: always,
    run: () => actions.options(),
  },
  {
    id: "scheduler",
    label: mark("Scheduler"),
    tip: mark("Queues and schedules"),
    icon: CalendarClock,
    enabled: always,
    run: () => actions.scheduler(),
  },
  {
    id: "startQueue",
    label: mark("Start Queue"),
    tip: mark("Start a queue"),
    icon: CirclePlay,
    group: true,
    enabled: always,
    run: (el) =>
      openMenuBelow(
        el,
        queueSubmenu("stopped", (q) => void actions.startQueue(q)),
      ),
  },
  {
    id: "stopQueue",
    label: mark("Stop Queue"),
    tip: mark("Stop a queue"),
    icon: CirclePause,
    enabled: always,
    run: (el) =>
      openMenuBelow(
        el,
        queueSubmenu("running", (q) => void actions.stopQueue(q)),
      ),
  },
  {
    id: "grabber",
    label: mark("Grabber"),
    tip: mark("Site Grabber: collect files from a web site"),
    icon: ScanSearch,
    group: true,
    enabled: always,
    run: () => actions.grabber(),
  },
  {
    id: "browser",
    label: mark("Browser"),
    tip: mark("Browser integration"),
    icon: Puzzle,
    enabled: always,
    run: () => actions.browser(),
  },
];

// A wrapped label on at most two lines, broken at the space that leaves the longer line shortest,
// so that no language's label grows a third line.
function TwoLines({ text }: { text: string }) {
  const [first, second] = splitInTwo(text);
  if (!second) return <>{first}</>;
  return (
    <>
      {first}
      <br />
      {second}
    </>
  );
}

export function Toolbar() {
  const style = useStore((s) => s.settings?.toolbarStyle ?? "large");
  const language = currentLanguage();
  const downloads = useStore((s) => s.downloads);
  const selectedIds = useStore((s) => s.selected);
  const search = useStore((s) => s.search);
  // The buttons' tips are the page's own, gone while a dialog covers the window (toolTip.tsx).
  const covered = useStore((s) => s.modals.length > 0 || s.popup !== null);
  const tips = useToolTips(covered);
  const searchRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    registerSearchFocus(() => {
      searchRef.current?.focus();
      searchRef.current?.select();
    });
  }, []);
  const counts = useMemo(() => listCounts(downloads), [downloads]);
  const state = facts(selectedIds, downloads, counts);

  // Both forms of every button are drawn off-screen once per style and measured.
  const bar = useRef<HTMLDivElement>(null);
  const measureWide = useRef<HTMLDivElement>(null);
  const measureCompact = useRef<HTMLDivElement>(null);
  const measureWrapped = useRef<HTMLDivElement>(null);
  const measureTight = useRef<HTMLDivElement>(null);
  const [widths, setWidths] = useState<{
    wide: number[];
    compact: number[];
    wrapped: number[];
    tight: number[];
  } | null>(null);
  const [inner, setInner] = useState(0);
  useLayoutEffect(() => {
    const read = (el: HTMLDivElement | null) =>
      [...(el?.children ?? [])].map((c) => {
        const b = c as HTMLElement;
        return b.offsetWidth + parseFloat(getComputedStyle(b).marginLeft) + 1;
      });
    setWidths({
      wide: read(measureWide.current),
      compact: read(measureCompact.current),
      wrapped: read(measureWrapped.current),
      tight: read(measureTight.current),
    });
    // Measured again in each language: its labels are other words.
  }, [style, language]);
  // The fit follows the bar's width within the frame that lays out the new width: a state update
  // left to React's scheduler lands a task later, and a frame or more is painted with the buttons
  // of the old width cut off at the bar's edge.
  useLayoutEffect(() => {
    const el = bar.current;
    if (!el) return;
    const measure = () => {
      const cs = getComputedStyle(el);
      setInner(el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight));
    };
    measure();
    // eslint-disable-next-line @eslint-react/dom-no-flush-sync -- the fit must land in this frame, as said above
    const ro = new ResizeObserver(() => flushSync(measure));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const fit: Fit =
    widths && inner > 0
      ? fitToolbar(inner, widths.wide, widths.compact, widths.wrapped, widths.tight)
      : { compact: false, shown: BUTTONS.length };
  const hidden = BUTTONS.slice(fit.shown);

  const button = (b: ButtonDef, compact: boolean, live: boolean, wrapped = false, tight = false) => (
    <button
      key={b.id}
      data-action={live ? b.id : undefined}
      tabIndex={live ? undefined : -1}
      className={`tool${b.group ? " group" : ""}${b.id === "add" ? " primary" : ""}${compact ? " compact" : ""}${wrapped ? " wrapped" : ""}${tight ? " tight" : ""}`}
      data-tip={live ? t(b.tip, { key: `${SHORTCUT_PREFIX}N` }) : undefined}
      aria-description={live ? t(b.tip, { key: `${SHORTCUT_PREFIX}N` }) : undefined}
      disabled={!b.enabled(state)}
      onClick={live ? (e) => b.run(e.currentTarget) : undefined}
    >
      {(style !== "text" || b.id === "add" || compact) && (
        <span className="tool-icon">
          <b.icon aria-hidden strokeWidth={1.75} />
        </span>
      )}
      {((style !== "small" && !compact) || b.id === "add") && (
        <span className="tool-label">
          {wrapped && b.id !== "add" ? <TwoLines text={t(b.label)} /> : t(b.label)}
          {/* On the label's line, so that these two buttons stand as high as the others. */}
          {(b.id === "startQueue" || b.id === "stopQueue") && (
            <ChevronDown className="drop" aria-hidden strokeWidth={2} />
          )}
        </span>
      )}
    </button>
  );

  const overflowItems = (): MenuItem[] =>
    hidden.map((b) => ({
      label: t(b.label),
      icon: <b.icon aria-hidden strokeWidth={1.75} />,
      disabled: !b.enabled(state),
      ...(b.id === "startQueue"
        ? { submenu: queueSubmenu("stopped", (q) => void actions.startQueue(q)) }
        : b.id === "stopQueue"
          ? { submenu: queueSubmenu("running", (q) => void actions.stopQueue(q)) }
          : { onClick: () => b.run(bar.current ?? document.body) }),
    }));

  return (
    <div className={`toolbar style-${style}`} role="toolbar" ref={bar} {...tips.handlers}>
      <ToolTip shown={tips.shown} />
      <div className="measure" aria-hidden ref={measureWide}>
        {BUTTONS.map((b) => button(b, false, false))}
      </div>
      <div className="measure" aria-hidden ref={measureCompact}>
        {BUTTONS.map((b) => button(b, true, false))}
      </div>
      <div className="measure" aria-hidden ref={measureWrapped}>
        {BUTTONS.map((b) => button(b, false, false, true))}
      </div>
      <div className="measure" aria-hidden ref={measureTight}>
        {BUTTONS.map((b) => button(b, false, false, true, true))}
      </div>
      {BUTTONS.slice(0, fit.shown).map((b) => button(b, fit.compact, true, fit.wrapped, fit.tight))}
      {hidden.length > 0 && (
        <button
          className="tool overflow"
          data-tip={t("More buttons")}
          aria-label={t("More buttons")}
          onClick={(e) => openMenuBelow(e.currentTarget, overflowItems())}
        >
          »
        </button>
      )}
      <div className="search">
        <Search aria-hidden className="search-icon" strokeWidth={1.75} />
        <input
          ref={searchRef}
          type="search"
          placeholder={t("Search")}
          title={t("Search the list ({key})", { key: `${SHORTCUT_PREFIX}F` })}
          value={search}
          onChange={(e) => store.setSearch(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              store.setSearch("");
              e.currentTarget.blur();
            }
          }}
        />
      </div>
    </div>
  );
}

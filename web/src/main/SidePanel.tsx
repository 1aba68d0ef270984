import { ChevronDown, ChevronRight, CirclePlay } from "lucide-react";
import { useMemo } from "react";
import { openContextMenu } from "../controls/PopupHost";
import { translateKnownName } from "../lib/format";
import { t } from "../lib/i18n";
import { setUiPrefs, useUiPref } from "../lib/settings";
import { listCounts } from "../lib/counts";
import { store, useStore } from "../store";
import type { Category, Queue } from "../types";

interface SideNode {
  id: string;
  label: string;
  queue?: Queue;
}

interface Section {
  id: string;
  heading: string;
  nodes: SideNode[];
}
import { actions } from "./actions";

const NO_CATEGORIES: Category[] = [];

export function SidePanel({ width }: { width: number }) {
  const downloads = useStore((s) => s.downloads);
  const node = useStore((s) => s.node);
  const queues = useStore((s) => s.queues);
  const categories = useStore((s) => s.settings?.categories ?? NO_CATEGORIES);
  const collapsed = useUiPref<string[]>("collapsed", []);
  const counts = useMemo(() => listCounts(downloads), [downloads]);

  const sections: Section[] = [
    {
      id: "sec:downloads",
      heading: t("Downloads"),
      nodes: [
        { id: "all", label: t("All Downloads") },
        { id: "unfinished", label: t("Unfinished") },
        { id: "finished", label: t("Finished") },
      ],
    },
    {
      id: "sec:categories",
      heading: t("Categories"),
      nodes: categories.map((c) => ({ id: `cat:${c.id}`, label: translateKnownName(c.name) })),
    },
    {
      id: "sec:queues",
      heading: t("Queues"),
      nodes: queues.map((q) => ({ id: `queue:${q.id}`, label: translateKnownName(q.name), queue: q })),
    },
  ];

  const toggle = (id: string) =>
    setUiPrefs({ collapsed: collapsed.includes(id) ? collapsed.filter((c) => c !== id) : [...collapsed, id] });

  return (
    <nav className="sidepanel" style={{ width }}>
      {sections
        .filter((s) => s.nodes.length > 0)
        .map((s) => (
          <div key={s.id} className="section">
            <div className="section-heading" onMouseDown={() => toggle(s.id)}>
              {collapsed.includes(s.id) ? (
                <ChevronRight className="chevron" aria-hidden strokeWidth={2} />
              ) : (
                <ChevronDown className="chevron" aria-hidden strokeWidth={2} />
              )}{" "}
              {s.heading}
            </div>
            {!collapsed.includes(s.id) &&
              s.nodes.map((n) => (
                <div
                  key={n.id}
                  className={`node${node === n.id ? " active" : ""}`}
                  data-node={n.id}
                  onMouseDown={(e) => e.button === 0 && store.setNode(n.id)}
                  onContextMenu={(e) => {
                    const q = n.queue;
                    if (!q) return;
                    openContextMenu(e, [
                      { label: t("Start queue"), disabled: q.running, onClick: () => void actions.startQueue(q.id) },
                      { label: t("Stop queue"), disabled: !q.running, onClick: () => void actions.stopQueue(q.id) },
                      { separator: true },
                      { label: t("Schedule & files…"), onClick: () => actions.scheduler(q.id) },
                    ]);
                  }}
                >
                  <span className="node-label">{n.label}</span>
                  {n.queue?.running && (
                    <span className="running" title={t("Running queues")}>
                      <CirclePlay aria-hidden strokeWidth={2} />
                    </span>
                  )}
                  {(counts[n.id] ?? 0) > 0 && <span className="count">{counts[n.id]}</span>}
                </div>
              ))}
          </div>
        ))}
    </nav>
  );
}

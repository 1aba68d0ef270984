import { useRef, useState } from "react";
import type { MenuItem } from "../store";

interface MenuProps {
  items: MenuItem[];
  onClose: () => void;
}

/** A drop-down list of items; submenus open to the side while their item is highlighted. */
export function Menu({ items, onClose }: MenuProps) {
  const [open, setOpen] = useState<number | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  // Too close to the right edge of the window, a submenu flips to the left side.
  const right = ref.current?.getBoundingClientRect().right ?? 0;
  const leftward = open !== null && window.innerWidth - right < 200;
  return (
    <div className="menu" role="menu" ref={ref} onMouseDown={(e) => e.stopPropagation()}>
      {items.map((item, i) =>
        item.separator ? (
          <div key={i} className="menu-sep" role="separator" />
        ) : (
          <div
            key={i}
            role="menuitem"
            aria-disabled={item.disabled || undefined}
            className={`menu-item${item.disabled ? " disabled" : ""}${open === i ? " open" : ""}`}
            onMouseEnter={() => setOpen(item.submenu && !item.disabled ? i : null)}
            onClick={() => {
              if (item.disabled || item.submenu) return;
              if (!item.keepOpen) onClose();
              item.onClick?.();
            }}
          >
            <span className="menu-mark">{item.radio ? (item.checked ? "●" : "") : item.checked ? "✓" : item.icon ?? ""}</span>
            <span className="menu-label">{item.label}</span>
            <span className="menu-shortcut">{item.shortcut ?? ""}</span>
            {item.submenu && <span className="menu-arrow">▸</span>}
            {item.submenu && open === i && (
              <div className={`submenu${leftward ? " left" : ""}`}>
                <Menu items={item.submenu} onClose={onClose} />
              </div>
            )}
          </div>
        ),
      )}
    </div>
  );
}

import { useState } from "react";
import type { MenuItem } from "../store";

interface MenuProps {
  items: MenuItem[];
  onClose: () => void;
}

/** A drop-down list of items; submenus open to the side while their item is highlighted. */
export function Menu({ items, onClose }: MenuProps) {
  const [open, setOpen] = useState<number | null>(null);
  return (
    <div className="menu" role="menu" onMouseDown={(e) => e.stopPropagation()}>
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
              <div className="submenu">
                <Menu items={item.submenu} onClose={onClose} />
              </div>
            )}
          </div>
        ),
      )}
    </div>
  );
}

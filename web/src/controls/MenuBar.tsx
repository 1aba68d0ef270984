import { useEffect, useRef, useState, type ReactNode } from "react";
import type { MenuItem } from "../store";
import { Menu } from "./Menu";

interface MenuBarProps {
  menus: { label: string; items: () => MenuItem[] }[];
  right?: ReactNode;
}

export function MenuBar({ menus, right }: MenuBarProps) {
  const [open, setOpen] = useState<number | null>(null);
  const [items, setItems] = useState<MenuItem[]>([]);
  const ref = useRef<HTMLDivElement>(null);
  const show = (i: number | null) => {
    setOpen(i);
    if (i !== null) setItems(menus[i]?.items() ?? []);
  };
  useEffect(() => {
    if (open === null) return;
    const close = () => setOpen(null);
    const onDown = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && close();
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    window.addEventListener("blur", close);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
      window.removeEventListener("blur", close);
    };
  }, [open]);
  return (
    <div className="menubar" ref={ref}>
      {menus.map((m, i) => (
        <div key={m.label} className="menubar-entry">
          <button
            className={`menubar-title${open === i ? " open" : ""}`}
            onMouseDown={() => show(open === i ? null : i)}
            onMouseEnter={() => open !== null && open !== i && show(i)}
          >
            {m.label}
          </button>
          {open === i && (
            <div className="menubar-drop">
              <Menu items={items} onClose={() => setOpen(null)} />
            </div>
          )}
        </div>
      ))}
      {right}
    </div>
  );
}

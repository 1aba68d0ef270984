import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { getState, store, useStore, type MenuItem } from "../store";
import { Menu } from "./Menu";

export function openContextMenu(
  e: { clientX: number; clientY: number; preventDefault(): void },
  items: MenuItem[],
): void {
  e.preventDefault();
  store.openPopup({ x: e.clientX, y: e.clientY, items, anchor: null });
}

export function openMenuBelow(el: Element, items: MenuItem[]): void {
  const r = el.getBoundingClientRect();
  store.openPopup({ x: r.left, y: r.bottom + 1, items, anchor: el });
}

/** Where a popup of the given size goes so it stays inside the window. */
export function placePopup(x: number, y: number, w: number, h: number, winW: number, winH: number) {
  const left = Math.max(2, Math.min(x, winW - 4 - w));
  const top = y + h > winH - 4 ? Math.max(2, y - h) : y;
  return { left, top };
}

export function PopupHost() {
  const popup = useStore((s) => s.popup);
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);

  useLayoutEffect(() => {
    if (!popup) return setPos(null);
    const el = ref.current;
    const w = el?.offsetWidth || 200;
    const h = el?.offsetHeight || 200;
    setPos(placePopup(popup.x, popup.y, w, h, window.innerWidth, window.innerHeight));
  }, [popup]);

  useEffect(() => {
    if (!popup) return;
    const close = () => store.closePopup();
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node;
      if (ref.current?.contains(target)) return;
      if (getState().popup?.anchor?.contains(target)) return;
      close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        close();
      }
    };
    document.addEventListener("mousedown", onDown, true);
    document.addEventListener("keydown", onKey, true);
    window.addEventListener("blur", close);
    window.addEventListener("resize", close);
    return () => {
      document.removeEventListener("mousedown", onDown, true);
      document.removeEventListener("keydown", onKey, true);
      window.removeEventListener("blur", close);
      window.removeEventListener("resize", close);
    };
  }, [popup]);

  if (!popup) return null;
  return (
    <div
      ref={ref}
      className="popup"
      style={{ left: pos?.left ?? popup.x, top: pos?.top ?? popup.y, visibility: pos ? "visible" : "hidden" }}
    >
      <Menu items={popup.items} onClose={() => store.closePopup()} />
    </div>
  );
}

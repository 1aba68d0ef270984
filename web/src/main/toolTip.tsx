// The toolbar's tooltips, drawn by the page instead of the window system. A window-system tooltip
// comes up under a resting pointer after the button it belongs to has opened a dialog, over the
// dialog's title, and stays until the pointer moves; this one goes as soon as anything covers the
// window, and never shows while something does.
import { useCallback, useEffect, useRef, useState, type PointerEvent } from "react";

export const TIP_DELAY_MS = 600;

interface Shown {
  text: string;
  left: number;
  top: number;
}

/** Where a tip goes: under its element, inside the window's width. */
export function tipPlace(element: DOMRect, tipWidth: number, windowWidth: number): { left: number; top: number } {
  const left = Math.max(4, Math.min(element.left, windowWidth - tipWidth - 4));
  return { left, top: element.bottom + 6 };
}

/** Handlers for a container whose children carry `data-tip`, and the tip to draw; none while `covered`. */
export function useToolTips(covered: boolean) {
  const [shown, setShown] = useState<Shown | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // A press on an element keeps its tip away until the pointer has left it.
  const pressed = useRef<Element | null>(null);
  const cancel = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  }, []);
  const hide = useCallback(() => {
    cancel();
    setShown(null);
  }, [cancel]);
  useEffect(() => {
    if (covered) hide();
  }, [covered, hide]);
  useEffect(() => {
    window.addEventListener("blur", hide);
    window.addEventListener("keydown", hide);
    return () => {
      window.removeEventListener("blur", hide);
      window.removeEventListener("keydown", hide);
      cancel();
    };
  }, [hide, cancel]);
  const owner = (e: PointerEvent) => (e.target as Element).closest?.("[data-tip]") ?? null;
  return {
    shown: covered ? null : shown,
    handlers: {
      onPointerOver: (e: PointerEvent) => {
        const el = owner(e);
        if (!el || covered || el === pressed.current) return;
        cancel();
        timer.current = setTimeout(() => {
          const text = el.getAttribute("data-tip") ?? "";
          if (!text || !el.isConnected) return;
          const place = tipPlace(el.getBoundingClientRect(), Math.min(320, text.length * 7 + 16), window.innerWidth);
          setShown({ text, ...place });
        }, TIP_DELAY_MS);
      },
      onPointerOut: (e: PointerEvent) => {
        const el = owner(e);
        if (el && el.contains(e.relatedTarget as Node | null)) return;
        if (el === pressed.current) pressed.current = null;
        hide();
      },
      onPointerDown: (e: PointerEvent) => {
        pressed.current = owner(e);
        hide();
      },
    },
  };
}

export function ToolTip({ shown }: { shown: Shown | null }) {
  if (!shown) return null;
  return (
    <div className="tool-tip" role="tooltip" style={{ left: shown.left, top: shown.top }}>
      {shown.text}
    </div>
  );
}

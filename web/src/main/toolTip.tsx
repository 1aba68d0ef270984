// The toolbar's and the list's tooltips, drawn by the page instead of the window system. A
// window-system tooltip comes up under a resting pointer after the button it belongs to has opened
// a dialog, over the dialog's title, and stays until the pointer moves, also over a row that has
// changed meanwhile; this one goes as soon as anything covers the window, never shows while
// something does, and goes when its element's tip changes or the element leaves the page.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent } from "react";

export const TIP_DELAY_MS = 600;

interface Shown {
  text: string;
  left: number;
  top: number;
  /** The top of the element it belongs to: a tip with no room below goes above it. */
  above?: number;
}

/**
 * Where a tip goes: under its element, inside the window's width; from the pointer's place across
 * when one is given (a row is as wide as the list).
 */
export function tipPlace(
  element: DOMRect,
  tipWidth: number,
  windowWidth: number,
  pointerX?: number,
): { left: number; top: number } {
  const left = Math.max(4, Math.min(pointerX ?? element.left, windowWidth - tipWidth - 4));
  return { left, top: element.bottom + 6 };
}

/** Whether a tip shown for `element` with `text` still belongs there. */
export function tipStillHolds(element: Element, text: string): boolean {
  return element.isConnected && element.getAttribute("data-tip") === text;
}

/**
 * Handlers for a container whose children carry `data-tip`, and the tip to draw; none while
 * `covered`. With `atPointer` the tip starts where the pointer is rather than at its element's left.
 */
export function useToolTips(covered: boolean, { atPointer = false }: { atPointer?: boolean } = {}) {
  const [shown, setShown] = useState<(Shown & { owner: Element }) | null>(null);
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
  // The element under a shown tip may change under a resting pointer (a row that completes): the
  // tip goes with what it said.
  useEffect(() => {
    if (!shown) return;
    const { owner, text } = shown;
    const check = () => {
      if (!tipStillHolds(owner, text)) hide();
    };
    const watch = new MutationObserver(check);
    watch.observe(owner, { attributes: true, attributeFilter: ["data-tip"] });
    if (owner.parentNode) watch.observe(owner.parentNode, { childList: true });
    return () => watch.disconnect();
  }, [shown, hide]);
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
    hide,
    handlers: {
      onPointerOver: (e: PointerEvent) => {
        const el = owner(e);
        if (!el || covered || el === pressed.current) return;
        cancel();
        const pointerX = atPointer ? e.clientX : undefined;
        timer.current = setTimeout(() => {
          const text = el.getAttribute("data-tip") ?? "";
          if (!text || !el.isConnected) return;
          const width = Math.min(320, text.length * 7 + 16);
          const place = tipPlace(el.getBoundingClientRect(), width, window.innerWidth, pointerX);
          setShown({ text, owner: el, above: el.getBoundingClientRect().top, ...place });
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
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const tip = ref.current;
    if (!tip || !shown || shown.above === undefined) return;
    const height = tip.getBoundingClientRect().height;
    if (shown.top + height > window.innerHeight - 4) tip.style.top = `${Math.max(4, shown.above - height - 6)}px`;
  }, [shown]);
  if (!shown) return null;
  return (
    <div className="tool-tip" role="tooltip" ref={ref} style={{ left: shown.left, top: shown.top }}>
      {shown.text}
    </div>
  );
}

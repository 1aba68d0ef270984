import { useEffect, useRef, useState, type RefObject } from "react";
import { inShell, invoke, onEvent, windowOp } from "../backend/backend";
import type { EventName, Events } from "../backend/contract";
import { FitController, heightCap } from "./fitHeight";
import { SizeQueue } from "./linkSizes";
import { getState } from "../store";

/** A ref that always holds the value of the latest render, for events and timers to read. */
export function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

/** Calls the newest function every `ms` milliseconds while `ms` is not null. */
export function useInterval(fn: () => void, ms: number | null): void {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    if (ms === null) return;
    const id = setInterval(() => latest.current(), ms);
    return () => clearInterval(id);
  }, [ms]);
}

/**
 * Calls the newest `handler` with every `event` the core sends while the component is mounted. The
 * listener is taken once per event name and given back on unmount, also when it only arrives after.
 */
export function useBackendEvent<E extends EventName>(event: E, handler: (payload: Events[E]) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const off = onEvent(event, (p) => latest.current(p)).catch((e: unknown) => {
      console.error("listen failed", event, e);
      return () => undefined;
    });
    return () => void off.then((f) => f());
  }, [event]);
}

/** The time in Unix milliseconds, renewed every `ms` milliseconds while `ms` is not null. */
export function useNow(ms: number | null): number {
  const [now, setNow] = useState(() => Date.now());
  useInterval(() => setNow(Date.now()), ms);
  // A clock that starts ticking again starts from the present, not from where it stopped.
  useEffect(() => {
    if (ms !== null) setNow(Date.now());
  }, [ms]);
  return now;
}

/** Escape that nothing else took, outside text composition and with no context menu open. */
export function useEscapeKey(handler: () => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || e.isComposing || getState().popup) return;
      e.preventDefault();
      latest.current();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
}

/**
 * Makes the window as tall as `element`, within the screen. Outside the program's window only the
 * `fit-capped` class is kept (it lets the root scroll when the content is taller than the cap).
 */
// The boxes an element lays out, through children drawn without a box of their own.
function boxes(el: Element): Element[] {
  return [...el.children].flatMap((child) => (getComputedStyle(child).display === "contents" ? boxes(child) : [child]));
}

// The height of an element with all of its children, also where they run past its own bottom.
function contentHeight(el: HTMLElement): number {
  const box = el.getBoundingClientRect();
  const bottom = Math.max(box.top, ...boxes(el).map((child) => child.getBoundingClientRect().bottom));
  return Math.max(box.height, bottom + parseFloat(getComputedStyle(el).paddingBottom || "0") - box.top);
}

export function useFitWindowHeight(element: RefObject<HTMLElement>): void {
  useEffect(() => {
    const el = element.current;
    if (!el) return;
    el.dataset.fitRoot = "";
    // A part marked to scroll (the progress window's connections) gives way when the window is
    // at its cap; what it hides still counts as content, and so does what runs past the bottom
    // of an element held to the window's height.
    const measure = () => ({
      height:
        contentHeight(el) +
        [...el.querySelectorAll<HTMLElement>("[data-fit-scroll]")].reduce(
          (hidden, part) => hidden + Math.max(0, part.scrollHeight - part.clientHeight),
          0,
        ),
      screenHeight: window.screen?.availHeight || null,
      viewport: window.innerHeight,
    });
    let timer: ReturnType<typeof setTimeout> | null = null;
    const controller = new FitController({
      now: () => performance.now(),
      measure,
      later: (fn, ms) => {
        if (timer) clearTimeout(timer);
        timer = setTimeout(fn, ms);
      },
      windowState: async () =>
        (await windowOp("windowState")) as { maximized: boolean; minimized: boolean; fullscreen: boolean },
      innerHeight: async () => ((await windowOp("innerSize")) as { height: number }).height,
      setInnerHeight: async (height) => void (await windowOp("setInnerHeight", { height })),
      warn: (message, error) => console.warn(message, error),
    });
    let frame = 0;
    const onChange = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        const m = measure();
        document.documentElement.classList.toggle("fit-capped", Math.ceil(m.height) > heightCap(m.screenHeight));
        if (inShell()) controller.request();
      });
    };
    const ro = new ResizeObserver(onChange);
    ro.observe(el);
    // A window at its cap keeps its size while its content changes (its scrolling part takes the
    // difference), so parts coming and going are looked at too.
    const mo = new MutationObserver(onChange);
    mo.observe(el, { childList: true, subtree: true });
    window.addEventListener("resize", onChange);
    onChange();
    return () => {
      ro.disconnect();
      mo.disconnect();
      window.removeEventListener("resize", onChange);
      if (frame) cancelAnimationFrame(frame);
      if (timer) clearTimeout(timer);
    };
  }, [element]);
}

/**
 * The sizes a link list's source did not know, asked of the servers for the rows the caller says
 * are in view. The queue is made anew when `key` changes and closed with the component, which
 * renders again each time a size is learned; null until the first effect has run.
 */
export function useServerSizes(key?: unknown): SizeQueue | null {
  const [queue, setQueue] = useState<SizeQueue | null>(null);
  const [, setLearned] = useState(0);
  useEffect(() => {
    const made = new SizeQueue(
      (url) => invoke("probe_url", { req: { url } }).then((found) => found.size),
      () => setLearned((n) => n + 1),
    );
    setQueue(made);
    return () => made.close();
  }, [key]);
  return queue;
}

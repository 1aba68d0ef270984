import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { getState, type MenuItem } from "../store";
import { Menu, type MenuExit } from "./Menu";

interface MenuBarProps {
  menus: { label: string; items: () => MenuItem[] }[];
  right?: ReactNode;
}

/** Whether the Alt key went down and up again with no other key or click in between. */
export class AltTap {
  private down = false;
  key(e: { type: string; key: string; repeat?: boolean }): boolean {
    if (e.type === "keydown") {
      this.down = e.key === "Alt" && !e.repeat ? true : e.key === "Alt" ? this.down : false;
      return false;
    }
    const tapped = e.type === "keyup" && e.key === "Alt" && this.down;
    this.down = false;
    return tapped;
  }
  cancel(): void {
    this.down = false;
  }
}

/**
 * The window's menu bar. Alt (pressed and let go alone) or F10 puts the focus on its first title
 * and again takes it back to where it was; Left and Right move between titles, Down, Enter or
 * Space open one, and in an open menu Left and Right go on to the neighbouring menu. One title at
 * a time is in the Tab order.
 */
export function MenuBar({ menus, right }: MenuBarProps) {
  const [open, setOpen] = useState<number | null>(null);
  const [items, setItems] = useState<MenuItem[]>([]);
  const [current, setCurrent] = useState(0);
  const [fromKeyboard, setFromKeyboard] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const titles = useRef<(HTMLButtonElement | null)[]>([]);
  // What had the focus before the keyboard entered the bar, to give it back on the way out.
  const returnTo = useRef<Element | null>(null);

  const show = (i: number | null, keyboard = false) => {
    setOpen(i);
    setFromKeyboard(keyboard);
    if (i !== null) {
      setItems(menus[i]?.items() ?? []);
      setCurrent(i);
    }
  };
  const focusTitle = (i: number) => {
    const n = (i + menus.length) % menus.length;
    setCurrent(n);
    titles.current[n]?.focus();
    return n;
  };
  const inside = () => !!ref.current?.contains(document.activeElement);
  const leave = () => {
    const back = returnTo.current;
    returnTo.current = null;
    setOpen(null);
    if (back instanceof HTMLElement && back.isConnected) back.focus();
    else if (inside()) (document.activeElement as HTMLElement).blur();
  };
  const enter = () => {
    if (!inside()) returnTo.current = document.activeElement;
    focusTitle(0);
  };

  // Alt or F10 from anywhere in the window, unless a dialog is open: the dialog has the keys then.
  // Registered once; the handler reads this render's state through `latest`.
  const latest = useRef({ open, enter, leave, inside });
  latest.current = { open, enter, leave, inside };
  useEffect(() => {
    const alt = new AltTap();
    const onKey = (e: globalThis.KeyboardEvent) => {
      const tapped = alt.key(e);
      const f10 = e.type === "keydown" && e.key === "F10" && !e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey;
      if (!tapped && !f10) return;
      if (getState().modals.length > 0) return;
      e.preventDefault();
      const bar = latest.current;
      if (bar.inside() || bar.open !== null) bar.leave();
      else bar.enter();
    };
    // Alt held for a click or for switching windows is no tap.
    const cancel = () => alt.cancel();
    document.addEventListener("keydown", onKey);
    document.addEventListener("keyup", onKey);
    document.addEventListener("mousedown", cancel, true);
    window.addEventListener("blur", cancel);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("keyup", onKey);
      document.removeEventListener("mousedown", cancel, true);
      window.removeEventListener("blur", cancel);
    };
  }, []);

  useEffect(() => {
    if (open === null) return;
    const close = () => setOpen(null);
    const onDown = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) close();
    };
    // Escape in an open menu closes it and leaves the focus on its title.
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape") return;
      close();
      if (inside()) titles.current[open]?.focus();
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    window.addEventListener("blur", close);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
      window.removeEventListener("blur", close);
    };
  }, [open]);

  const onTitleKey = (e: KeyboardEvent<HTMLButtonElement>, i: number) => {
    switch (e.key) {
      case "ArrowRight":
      case "ArrowLeft": {
        const n = focusTitle(i + (e.key === "ArrowRight" ? 1 : -1));
        if (open !== null) show(n, true);
        break;
      }
      case "ArrowDown":
      case "Enter":
      case " ":
        show(i, true);
        break;
      case "Escape":
        if (open !== null) return;
        leave();
        break;
      default:
        return;
    }
    e.preventDefault();
    e.stopPropagation();
  };

  const onMenuExit = (way: MenuExit) => {
    if (open === null) return;
    if (way === "escape") {
      setOpen(null);
      titles.current[open]?.focus();
      return;
    }
    const n = focusTitle(open + (way === "right" ? 1 : -1));
    show(n, true);
  };

  return (
    <div className="menubar" role="menubar" ref={ref}>
      {menus.map((m, i) => (
        <div key={m.label} className="menubar-entry" role="none">
          <button
            ref={(el) => {
              titles.current[i] = el;
            }}
            role="menuitem"
            aria-haspopup="menu"
            aria-expanded={open === i}
            tabIndex={i === current ? 0 : -1}
            className={`menubar-title${open === i ? " open" : ""}`}
            onMouseDown={() => {
              if (!inside()) returnTo.current = document.activeElement;
              show(open === i ? null : i);
            }}
            onMouseEnter={() => open !== null && open !== i && show(i)}
            onKeyDown={(e) => onTitleKey(e, i)}
            onFocus={() => setCurrent(i)}
          >
            {m.label}
          </button>
          {open === i && (
            <div className="menubar-drop">
              <Menu
                items={items}
                focusFirst={fromKeyboard}
                onExit={onMenuExit}
                onClose={() => {
                  // A chosen item gives the focus back to where the user was before the bar.
                  setOpen(null);
                  if (inside()) leave();
                }}
              />
            </div>
          )}
        </div>
      ))}
      {right}
    </div>
  );
}

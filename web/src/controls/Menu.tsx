import { Check, ChevronRight, Dot } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { MenuItem } from "../store";

/** Where the keyboard leaves a menu: to the side (the menu bar's neighbour) or by Escape. */
export type MenuExit = "left" | "right" | "escape";

interface MenuProps {
  items: MenuItem[];
  onClose: () => void;
  /** Takes the focus on its first usable item when it opens (opened from the keyboard). */
  focusFirst?: boolean;
  /** The keyboard leaves this menu; without it, Left and Right do nothing at the top level. */
  onExit?: (way: MenuExit) => void;
  /** A submenu: Left and Escape close it and give the focus back to its item. */
  nested?: boolean;
}

const usable = (item: MenuItem | undefined) => !!item && !item.separator && !item.disabled;

/** The next usable item from `from` in `step` direction, going round; the same one when none. */
export function nextItem(items: readonly MenuItem[], from: number, step: 1 | -1): number {
  for (let n = 1; n <= items.length; n++) {
    const i = (((from + step * n) % items.length) + items.length) % items.length;
    if (usable(items[i])) return i;
  }
  return from;
}

function roleOf(item: MenuItem): "menuitem" | "menuitemcheckbox" | "menuitemradio" {
  if (item.radio) return "menuitemradio";
  return item.checked !== undefined ? "menuitemcheckbox" : "menuitem";
}

/**
 * A drop-down list of items; submenus open to the side while their item is highlighted. From the
 * keyboard: Up and Down move (skipping separators and disabled items), Home and End jump, Enter or
 * Space chooses, Right opens a submenu, Left or Escape closes one.
 */
export function Menu({ items, onClose, focusFirst, onExit, nested }: MenuProps) {
  const [open, setOpen] = useState<number | null>(null);
  const [active, setActive] = useState<number | null>(() => (focusFirst ? nextItem(items, -1, 1) : null));
  const [subFocus, setSubFocus] = useState(false);
  // Items take the focus only once the keyboard is used: a menu worked with the mouse leaves the
  // focus where it was, so the list behind a context menu keeps its keys.
  const [keyboard, setKeyboard] = useState(!!focusFirst);
  const ref = useRef<HTMLDivElement>(null);
  const itemRefs = useRef<(HTMLDivElement | null)[]>([]);
  // Too close to the right edge of the window, a submenu flips to the left side.
  const right = ref.current?.getBoundingClientRect().right ?? 0;
  const leftward = open !== null && window.innerWidth - right < 200;

  useEffect(() => {
    if (!focusFirst) return;
    setKeyboard(true);
    setActive((a) => a ?? nextItem(items, -1, 1));
  }, [focusFirst, items]);

  useEffect(() => {
    if (keyboard && active !== null && open === null && usable(items[active])) itemRefs.current[active]?.focus();
  }, [keyboard, active, open, items]);

  const choose = (i: number, fromKeyboard: boolean) => {
    const item = items[i];
    if (!item || item.disabled) return;
    if (item.submenu) {
      setOpen(i);
      setSubFocus(fromKeyboard);
      return;
    }
    if (!item.keepOpen) onClose();
    item.onClick?.();
  };

  const closeSubmenu = () => {
    setOpen(null);
    setSubFocus(false);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    // A key for an open submenu was handled there.
    if (e.target !== ref.current && !itemRefs.current.includes(e.target as HTMLDivElement)) return;
    const from = active ?? -1;
    const handled = (() => {
      switch (e.key) {
        case "ArrowDown":
          return (setActive(nextItem(items, from, 1)), true);
        case "ArrowUp":
          return (setActive(nextItem(items, from < 0 ? items.length : from, -1)), true);
        case "Home":
          return (setActive(nextItem(items, -1, 1)), true);
        case "End":
          return (setActive(nextItem(items, items.length, -1)), true);
        case "Enter":
        case " ":
          return (active !== null && choose(active, true), true);
        case "ArrowRight":
          if (active !== null && items[active]?.submenu && !items[active]?.disabled)
            return (choose(active, true), true);
          return nested ? true : (onExit?.("right"), true);
        case "ArrowLeft":
          return (onExit?.("left"), true);
        case "Escape":
          if (!nested && !onExit) return false;
          return (onExit?.("escape"), true);
        case "Tab":
          // The focus does not wander into the page behind an open menu.
          return true;
        default:
          return false;
      }
    })();
    if (handled) {
      setKeyboard(true);
      e.preventDefault();
      e.stopPropagation();
    }
  };

  return (
    <div
      className="menu"
      role="menu"
      ref={ref}
      tabIndex={-1}
      onMouseDown={(e) => e.stopPropagation()}
      onKeyDown={onKeyDown}
    >
      {items.map((item, i) =>
        item.separator ? (
          <div key={i} className="menu-sep" role="separator" />
        ) : (
          <div
            key={i}
            ref={(el) => {
              itemRefs.current[i] = el;
            }}
            role={roleOf(item)}
            tabIndex={-1}
            aria-disabled={item.disabled || undefined}
            aria-checked={item.checked !== undefined || item.radio ? item.checked === true : undefined}
            aria-haspopup={item.submenu ? "menu" : undefined}
            aria-expanded={item.submenu ? open === i : undefined}
            className={`menu-item${item.disabled ? " disabled" : ""}${open === i ? " open" : ""}${active === i ? " active" : ""}`}
            onMouseEnter={() => {
              setActive(usable(item) ? i : null);
              setOpen(item.submenu && !item.disabled ? i : null);
              setSubFocus(false);
            }}
            onClick={() => {
              if (item.disabled || item.submenu) return;
              choose(i, false);
            }}
          >
            <span className="menu-mark">
              {item.radio ? (
                item.checked ? (
                  <Dot aria-hidden strokeWidth={6} />
                ) : (
                  ""
                )
              ) : item.checked ? (
                <Check aria-hidden strokeWidth={2.25} />
              ) : (
                (item.icon ?? "")
              )}
            </span>
            <span className="menu-label">{item.label}</span>
            <span className="menu-shortcut">{item.shortcut ?? ""}</span>
            {item.submenu && <ChevronRight className="menu-arrow" aria-hidden strokeWidth={2} />}
            {item.submenu && open === i && (
              <div className={`submenu${leftward ? " left" : ""}`}>
                <Menu
                  items={item.submenu}
                  onClose={onClose}
                  focusFirst={subFocus}
                  nested
                  onExit={(way) => {
                    if (way === "right") return;
                    closeSubmenu();
                    itemRefs.current[i]?.focus();
                  }}
                />
              </div>
            )}
          </div>
        ),
      )}
    </div>
  );
}

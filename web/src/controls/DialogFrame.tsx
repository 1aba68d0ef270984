import { useEffect, useLayoutEffect, useRef, type ReactNode } from "react";
import { getState } from "../store";
import { t } from "../lib/i18n";

interface DialogFrameProps {
  uid: number;
  title: string;
  onClose: () => void;
  width?: number;
  icon?: ReactNode;
  onEnter?: () => void;
  children: ReactNode;
  footerLeft?: ReactNode;
  footerRight?: ReactNode;
  /** Drawn over the whole stack (the when-done countdown): takes keys whatever the stack holds. */
  aboveStack?: boolean;
}

const FIELDS = "input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled])";
const BUTTONS = "button:not([disabled]), [href], [tabindex]:not([tabindex='-1'])";

/**
 * Where the focus goes when a dialog opens: its first field; without one, the button Enter would
 * press (the last primary one), then any other. Enter then does what it did before the dialog had
 * the focus.
 */
export function firstField(dialog: HTMLElement): HTMLElement | null {
  const usable = (selector: string) =>
    [...dialog.querySelectorAll<HTMLElement>(selector)].filter(
      (el) => el.tabIndex >= 0 && el.getClientRects().length > 0,
    );
  const primaries = usable(".dialog-footer .btn.primary:not(:disabled)");
  return (
    usable(`.dialog-body :is(${FIELDS})`)[0] ??
    primaries[primaries.length - 1] ??
    usable(`.dialog-footer :is(${BUTTONS}), .dialog-body :is(${BUTTONS})`)[0] ??
    null
  );
}

/**
 * The frame every dialog inside the main window is drawn in; only the top one takes keys. It takes
 * the focus when it opens (a field its content focused itself keeps it) and gives it back to what
 * had it when it closes, so a keyboard user goes on where they were.
 */
// The least room a dialog leaves above and below itself in the window.
const DIALOG_EDGE = 8;

export function DialogFrame({
  uid,
  title,
  onClose,
  width = 480,
  icon,
  onEnter,
  children,
  footerLeft,
  footerRight,
  aboveStack,
}: DialogFrameProps) {
  const ref = useRef<HTMLDivElement>(null);
  const latest = useRef({ onClose, onEnter });
  latest.current = { onClose, onEnter };
  // What had the focus when the dialog was first drawn, read before its content can focus a field.
  const opener = useRef<Element | null | undefined>(undefined);
  if (opener.current === undefined) opener.current = typeof document === "undefined" ? null : document.activeElement;
  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (!dialog.contains(document.activeElement)) (firstField(dialog) ?? dialog).focus();
    return () => {
      const back = opener.current;
      // Only when the focus went down with the dialog: a dialog opened from this one keeps it.
      const lost =
        !document.activeElement || document.activeElement === document.body || dialog.contains(document.activeElement);
      if (lost && back instanceof HTMLElement && back.isConnected) queueMicrotask(() => back.focus());
    };
  }, []);
  // The dialog opens centred and then keeps its place while its content grows or shrinks (a
  // choice showing its fields, a note coming up), so that nothing above the change moves; it
  // moves up only as far as it must to stay inside the window, and is centred again when the
  // window's size changes.
  useLayoutEffect(() => {
    const dialog = ref.current;
    const backdrop = dialog?.parentElement;
    if (!dialog || !backdrop) return;
    let pinned: number | null = null;
    const place = (centre: boolean) => {
      const room = backdrop.clientHeight;
      const height = dialog.offsetHeight;
      let top = pinned === null || centre ? (room - height) / 2 : pinned;
      if (top + height > room - DIALOG_EDGE) top = room - DIALOG_EDGE - height;
      top = Math.round(Math.max(DIALOG_EDGE, top));
      if (top === pinned) return;
      pinned = top;
      dialog.style.marginTop = `${top}px`;
    };
    place(true);
    const ro = new ResizeObserver(() => place(false));
    ro.observe(dialog);
    const onResize = () => place(true);
    window.addEventListener("resize", onResize);
    return () => {
      ro.disconnect();
      window.removeEventListener("resize", onResize);
    };
  }, []);
  // Content that arrives later (a record being loaded) gets the focus from the frame itself.
  useEffect(() => {
    const dialog = ref.current;
    if (dialog && document.activeElement === dialog) firstField(dialog)?.focus();
  });
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const s = getState();
      if (s.popup) return;
      if (!aboveStack && (s.modals[s.modals.length - 1]?.uid !== uid || s.countdown)) return;
      if (e.key === "Escape") {
        e.preventDefault();
        latest.current.onClose();
        return;
      }
      if (e.key !== "Enter" || e.shiftKey || e.altKey || e.metaKey || e.ctrlKey || e.isComposing) return;
      const el = document.activeElement;
      if (el?.closest("textarea, button, a, select")) return;
      e.preventDefault();
      if (latest.current.onEnter) return latest.current.onEnter();
      const primaries = ref.current?.querySelectorAll<HTMLButtonElement>(".dialog-footer .btn.primary:not(:disabled)");
      primaries?.[primaries.length - 1]?.click();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [uid, aboveStack]);
  return (
    <div className={`backdrop${aboveStack ? " above" : ""}`} onMouseDown={(e) => e.stopPropagation()}>
      <div
        className="dialog"
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        style={{ width }}
        ref={ref}
      >
        <div className="dialog-title">
          {icon}
          <span>{title}</span>
          <button className="dialog-close" title={t("Close")} tabIndex={-1} onClick={onClose}>
            ×
          </button>
        </div>
        <div className="dialog-body">{children}</div>
        {(footerLeft || footerRight) && (
          <div className="dialog-footer">
            <div>{footerLeft}</div>
            <div className="right">{footerRight}</div>
          </div>
        )}
      </div>
    </div>
  );
}

import { useEffect, useRef, type ReactNode } from "react";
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

/** The frame every dialog inside the main window is drawn in; only the top one takes keys. */
export function DialogFrame({ uid, title, onClose, width = 480, icon, onEnter, children, footerLeft, footerRight, aboveStack }: DialogFrameProps) {
  const ref = useRef<HTMLDivElement>(null);
  const latest = useRef({ onClose, onEnter });
  latest.current = { onClose, onEnter };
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
      <div className="dialog" role="dialog" aria-label={title} style={{ width }} ref={ref}>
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

import { store, useStore } from "../store";

export function ToastStack() {
  const toasts = useStore((s) => s.toasts);
  return (
    <div className="toasts" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`toast ${t.level}`} role="status" onClick={() => store.dismissToast(t.id)}>
          {t.message}
        </div>
      ))}
    </div>
  );
}

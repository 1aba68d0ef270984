interface ProgressBarProps {
  value: number | null;
  state?: "active" | "paused" | "error" | "waiting";
  label?: string;
  tall?: boolean;
  slim?: boolean;
}

/**
 * A track filled to the value (or moving when unknown); the label stays readable on both parts.
 * Only an active bar moves: a failed or paused one with no known value stands empty.
 */
export function ProgressBar({ value, state = "active", label, tall, slim }: ProgressBarProps) {
  const pct = value === null ? (state === "active" ? null : 0) : Math.max(0, Math.min(100, value));
  const cls = `progress ${state}${tall ? " tall" : ""}${slim ? " slim" : ""}${pct === null ? " indeterminate" : ""}`;
  if (slim) {
    return (
      <div className={cls}>
        <div className="track">
          <div className="fill" style={{ width: pct === null ? undefined : `${pct}%` }} />
        </div>
        {label && <span className="slim-label">{label}</span>}
      </div>
    );
  }
  return (
    <div className={cls} role="progressbar" aria-valuenow={pct ?? undefined}>
      <div className="label under">{label}</div>
      <div className="fill" style={{ width: pct === null ? undefined : `${pct}%` }}>
        <div className="label over">{label}</div>
      </div>
    </div>
  );
}

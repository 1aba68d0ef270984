// A date and a time of day picked in the interface language: its order of day, month and year,
// its month names and its clock (24 hours, or 12 with its words for morning and afternoon). The
// values stay "YYYY-MM-DD" and "HH:MM".
import { clockOf, dateOrder, dateText, daysIn, monthNames, readDate, readTime, timeText } from "../lib/dateParts";
import { locale } from "../lib/i18n";

const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
const two = (n: number) => String(n).padStart(2, "0");

export function DateField({
  value,
  onChange,
  label,
  disabled,
}: {
  value: string | null;
  onChange: (v: string) => void;
  label: string;
  disabled?: boolean;
}) {
  const lang = locale();
  const today = new Date();
  const shown = readDate(value) ?? { year: today.getFullYear(), month: today.getMonth() + 1, day: today.getDate() };
  const months = monthNames(lang);
  const years = range(Math.min(shown.year, today.getFullYear()), Math.max(shown.year, today.getFullYear() + 5));
  const day = new Intl.NumberFormat(lang);
  const set = (patch: Partial<typeof shown>) => {
    const next = { ...shown, ...patch };
    onChange(dateText(next.year, next.month, next.day));
  };
  return (
    <span className="date-fields" role="group" aria-label={label}>
      {dateOrder(lang).map((piece, i) => {
        if (piece.kind === "text")
          return (
            <span key={i} className="date-sep">
              {piece.text}
            </span>
          );
        if (piece.kind === "day")
          return (
            <select
              key={i}
              aria-label={`${label} (d)`}
              disabled={disabled}
              value={shown.day}
              onChange={(e) => set({ day: Number(e.target.value) })}
            >
              {range(1, daysIn(shown.year, shown.month)).map((d) => (
                <option key={d} value={d}>
                  {day.format(d)}
                </option>
              ))}
            </select>
          );
        if (piece.kind === "month")
          return (
            <select
              key={i}
              aria-label={`${label} (m)`}
              disabled={disabled}
              value={shown.month}
              onChange={(e) => set({ month: Number(e.target.value) })}
            >
              {months.map((name, m) => (
                <option key={m} value={m + 1}>
                  {name}
                </option>
              ))}
            </select>
          );
        return (
          <select
            key={i}
            aria-label={`${label} (y)`}
            disabled={disabled}
            value={shown.year}
            onChange={(e) => set({ year: Number(e.target.value) })}
          >
            {years.map((y) => (
              <option key={y} value={y}>
                {y}
              </option>
            ))}
          </select>
        );
      })}
    </span>
  );
}

export function TimeField({
  value,
  onChange,
  label,
  disabled,
}: {
  value: string;
  onChange: (v: string) => void;
  label: string;
  disabled?: boolean;
}) {
  const { twelve, periods } = clockOf(locale());
  const shown = readTime(value) ?? { hour: 0, minute: 0 };
  const afternoon = shown.hour >= 12;
  const hours = twelve ? range(1, 12) : range(0, 23);
  const hourValue = twelve ? ((shown.hour + 11) % 12) + 1 : shown.hour;
  const setHour = (h: number, pm = afternoon) =>
    onChange(timeText(twelve ? (h % 12) + (pm ? 12 : 0) : h, shown.minute));
  return (
    <span className="date-fields" role="group" aria-label={label}>
      <select
        aria-label={`${label} (h)`}
        disabled={disabled}
        value={hourValue}
        onChange={(e) => setHour(Number(e.target.value))}
      >
        {hours.map((h) => (
          <option key={h} value={h}>
            {twelve ? String(h) : two(h)}
          </option>
        ))}
      </select>
      <span className="date-sep">:</span>
      <select
        aria-label={`${label} (min)`}
        disabled={disabled}
        value={shown.minute}
        onChange={(e) => onChange(timeText(shown.hour, Number(e.target.value)))}
      >
        {range(0, 59).map((m) => (
          <option key={m} value={m}>
            {two(m)}
          </option>
        ))}
      </select>
      {twelve && (
        <select
          aria-label={`${label} (am/pm)`}
          disabled={disabled}
          value={afternoon ? 1 : 0}
          onChange={(e) => setHour(hourValue, e.target.value === "1")}
        >
          <option value={0}>{periods[0]}</option>
          <option value={1}>{periods[1]}</option>
        </select>
      )}
    </span>
  );
}

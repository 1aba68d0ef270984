// The rows and fields the option panes are built from.
import { useState, type ReactNode } from "react";
import { chooseFile, chooseFolder, type Filter } from "../lib/choosers";
import { t } from "../lib/i18n";
import { NumberBox } from "../controls/NumberBox";
import { listOf, shownText, type ListKind } from "./lists";

export function PrefsSection({ title, footer, children }: { title?: string; footer?: ReactNode; children: ReactNode }) {
  return (
    <section className="prefs-section">
      {title && <h3>{title}</h3>}
      <div className="prefs-box">{children}</div>
      {footer && <div className="prefs-footer">{footer}</div>}
    </section>
  );
}

interface RowProps {
  label: ReactNode;
  hint?: ReactNode;
  children?: ReactNode;
  stacked?: boolean;
  disabled?: boolean;
  title?: string;
}

export function PrefsRow({ label, hint, children, stacked, disabled, title }: RowProps) {
  return (
    <div className={`prefs-row${stacked ? " stacked" : ""}${disabled ? " disabled" : ""}`} title={title}>
      <div className="prefs-label">
        <div>{label}</div>
        {hint && <div className="prefs-hint">{hint}</div>}
      </div>
      {children !== undefined && <div className="prefs-control">{children}</div>}
    </div>
  );
}

export function Switch({
  checked,
  onChange,
  disabled,
  label,
}: {
  checked: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
  label?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      className={`switch${checked ? " on" : ""}`}
      disabled={disabled}
      onClick={(e) => {
        e.stopPropagation();
        onChange(!checked);
      }}
    >
      <span className="knob" />
    </button>
  );
}

export function SwitchRow({
  label,
  hint,
  checked,
  onChange,
  disabled,
}: {
  label: string;
  hint?: ReactNode;
  checked: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <div
      className={`prefs-row clickable${disabled ? " disabled" : ""}`}
      onClick={() => !disabled && onChange(!checked)}
    >
      <div className="prefs-label">
        <div>{label}</div>
        {hint && <div className="prefs-hint">{hint}</div>}
      </div>
      <div className="prefs-control">
        <Switch checked={checked} onChange={onChange} disabled={disabled} label={label} />
      </div>
    </div>
  );
}

// `rows` shows the choices as a list of that many rows that scrolls inside the dialog: a long
// list's pop-up, which the web view places itself, can run off a small screen.
export function Choice<T extends string | number>({
  value,
  options,
  onChange,
  disabled,
  label,
  rows,
}: {
  value: T;
  options: readonly (readonly [T, string])[];
  onChange: (v: T) => void;
  disabled?: boolean;
  label?: string;
  rows?: number;
}) {
  const index = options.findIndex(([v]) => v === value);
  return (
    <select
      className="prefs-select"
      aria-label={label}
      disabled={disabled}
      size={rows}
      value={index < 0 ? "" : String(index)}
      onChange={(e) => onChange(options[Number(e.target.value)]![0])}
    >
      {index < 0 && <option value="" disabled />}
      {options.map(([v, text], i) => (
        <option key={String(v)} value={String(i)}>
          {text}
        </option>
      ))}
    </select>
  );
}

export function NumberRow({
  label,
  hint,
  unit,
  value,
  min,
  max,
  onChange,
  disabled,
}: {
  label: string;
  hint?: ReactNode;
  unit?: string;
  value: number;
  min: number;
  max: number;
  onChange: (v: number) => void;
  disabled?: boolean;
}) {
  return (
    <PrefsRow label={label} hint={hint} disabled={disabled}>
      <NumberBox value={value} min={min} max={max} onChange={onChange} disabled={disabled} label={label} width={110} />
      {unit && <span className="prefs-unit">{unit}</span>}
    </PrefsRow>
  );
}

export function TextField({
  value,
  onChange,
  placeholder,
  disabled,
  label,
  type = "text",
  width,
}: {
  value: string;
  onChange: (v: string) => void;
  placeholder?: string;
  disabled?: boolean;
  label?: string;
  type?: "text" | "password";
  width?: number | string;
}) {
  return (
    <input
      className="prefs-input"
      type={type}
      aria-label={label}
      autoComplete={type === "password" ? "new-password" : "off"}
      spellCheck={false}
      value={value}
      placeholder={placeholder}
      disabled={disabled}
      style={width !== undefined ? { width } : undefined}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

/** A list of texts edited as one multi-line box; see lists.ts for how typing becomes the list. */
export function TextList({
  value,
  onChange,
  kind,
  rows,
  placeholder,
  disabled,
  label,
}: {
  value: readonly string[];
  onChange: (v: string[]) => void;
  kind: ListKind;
  rows: number;
  placeholder?: string;
  disabled?: boolean;
  label?: string;
}) {
  const [typed, setTyped] = useState(() => value.join(kind.separator));
  return (
    <textarea
      className="prefs-textarea"
      aria-label={label}
      rows={rows}
      spellCheck={false}
      placeholder={placeholder}
      disabled={disabled}
      value={shownText(typed, value, kind)}
      onChange={(e) => {
        const text = e.target.value;
        const list = listOf(text, kind);
        setTyped(text);
        if (list.length !== value.length || list.some((v, i) => v !== value[i])) onChange(list);
      }}
    />
  );
}

export function PathBox({
  value,
  onChange,
  mode,
  filters,
  placeholder,
  disabled,
  title,
  label,
}: {
  value: string;
  onChange: (v: string) => void;
  mode: "folder" | "file";
  filters?: Filter[];
  placeholder?: string;
  disabled?: boolean;
  title: string;
  label?: string;
}) {
  const browse = async () => {
    const chosen =
      mode === "folder"
        ? await chooseFolder(value || undefined, title)
        : await chooseFile({ title, filters, defaultPath: value || undefined });
    if (chosen !== null) onChange(chosen);
  };
  return (
    <div className="pathbox">
      <TextField
        value={value}
        onChange={onChange}
        placeholder={placeholder}
        disabled={disabled}
        label={label ?? title}
      />
      <button type="button" className="btn" disabled={disabled} onClick={() => void browse()}>
        {t("Browse…")}
      </button>
    </div>
  );
}

/** Texts with `code` marks: the marked parts are shown in code style, everything as plain text. */
export function Marked({ text }: { text: string }) {
  return (
    <>{text.split("`").map((part, i) => (i % 2 === 1 ? <code key={i}>{part}</code> : <span key={i}>{part}</span>))}</>
  );
}

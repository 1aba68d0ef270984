import { useState } from "react";
import { blurValue, typedValue } from "./numberBox";

interface NumberBoxProps {
  value: number;
  onChange: (value: number) => void;
  min: number;
  max: number;
  step?: number;
  width?: number;
  disabled?: boolean;
  label?: string;
}

export function NumberBox({ value, onChange, min, max, step = 1, width = 70, disabled, label }: NumberBoxProps) {
  const [text, setText] = useState<string | null>(null);
  return (
    <input
      className="numberbox"
      type="number"
      aria-label={label}
      style={{ width }}
      min={min}
      max={max}
      step={step}
      disabled={disabled}
      value={text ?? String(value)}
      onChange={(e) => {
        setText(e.target.value);
        const next = typedValue(e.target.value, value, min, max);
        if (next !== null) onChange(next);
      }}
      onBlur={() => {
        if (text !== null) {
          const next = blurValue(text, value, min, max);
          if (next !== null) onChange(next);
        }
        setText(null);
      }}
    />
  );
}

import type { Settings } from "../types";

/** The settings that are switched on and off. */
export type FlagKey = { [K in keyof Settings]: Settings[K] extends boolean ? K : never }[keyof Settings];

export interface PaneProps {
  s: Settings;
  set: (patch: Partial<Settings>) => void;
}

/** A nested record of the settings, with the defaults filled in for members it lacks. */
export function record<T extends object>(s: Settings, key: keyof Settings, defaults: T): T {
  const v: unknown = s[key];
  return { ...defaults, ...(typeof v === "object" && v !== null ? (v as Partial<T>) : {}) };
}

export const num = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
export const str = (v: unknown, fallback = "") => (typeof v === "string" ? v : fallback);
export const bool = (v: unknown, fallback = false) => (typeof v === "boolean" ? v : fallback);
export const list = (v: unknown): string[] => (Array.isArray(v) ? (v as unknown[]).map(String) : []);

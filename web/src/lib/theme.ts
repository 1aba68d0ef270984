import { useEffect, useSyncExternalStore } from "react";
import { inShell, windowOp } from "../backend/backend";
import { mark } from "./i18n";

export interface Theme {
  id: string;
  name: string;
  kind: "light" | "dark";
  swatch: readonly [string, string, string, string];
}

export const THEMES: readonly Theme[] = [
  {
    id: "system",
    name: mark("Same as the system"),
    kind: "light",
    swatch: ["#eff1f5", "#202020", "#1f7aff", "#161a24"],
  },
  { id: "light", name: mark("Light"), kind: "light", swatch: ["#eff1f5", "#ffffff", "#1f7aff", "#161a24"] },
  { id: "dark", name: mark("Dark"), kind: "dark", swatch: ["#2b2b2b", "#1e1e1e", "#1f7aff", "#e8e8e8"] },
  { id: "midnight", name: mark("Zorv Midnight"), kind: "dark", swatch: ["#1c2130", "#131827", "#1f7aff", "#e6e9f0"] },
  { id: "mocha", name: mark("Catppuccin Mocha"), kind: "dark", swatch: ["#181825", "#1e1e2e", "#89b4fa", "#cdd6f4"] },
  { id: "coffee", name: mark("Coffee"), kind: "dark", swatch: ["#2a201b", "#1f1814", "#d29a5f", "#efe4d6"] },
  { id: "nord", name: mark("Nord"), kind: "dark", swatch: ["#3b4252", "#2e3440", "#88c0d0", "#eceff4"] },
  { id: "tokyo", name: mark("Tokyo Night"), kind: "dark", swatch: ["#16161e", "#1a1b26", "#7aa2f7", "#c0caf5"] },
  {
    id: "rose-pine-dawn",
    name: mark("Rosé Pine Dawn"),
    kind: "light",
    swatch: ["#f2e9e1", "#fffaf3", "#286983", "#575279"],
  },
];

export function resolveTheme(id: string | undefined, systemDark: boolean): string {
  if (id && id !== "system" && THEMES.some((t) => t.id === id)) return id;
  return systemDark ? "dark" : "light";
}

export function themeKind(resolved: string): "light" | "dark" {
  return THEMES.find((t) => t.id === resolved)?.kind ?? "light";
}

const darkQuery = () => window.matchMedia("(prefers-color-scheme: dark)");

function subscribeSystem(cb: () => void): () => void {
  const q = darkQuery();
  q.addEventListener("change", cb);
  return () => q.removeEventListener("change", cb);
}

let preview: string | null = null;
const previewListeners = new Set<() => void>();
/** The options dialog shows a theme before it is saved. */
export function setThemePreview(id: string | null): void {
  preview = id;
  for (const l of previewListeners) l();
}

export function useTheme(theme: string | undefined): void {
  const systemDark = useSyncExternalStore(subscribeSystem, () => darkQuery().matches);
  const shown = useSyncExternalStore(
    (cb) => {
      previewListeners.add(cb);
      return () => previewListeners.delete(cb);
    },
    () => preview,
  );
  const inForce = shown ?? theme ?? "system";
  useEffect(() => {
    const resolved = resolveTheme(inForce, systemDark);
    const kind = themeKind(resolved);
    const root = document.documentElement;
    root.dataset.theme = resolved;
    root.dataset.kind = kind;
    root.style.colorScheme = kind;
    if (inShell()) {
      windowOp("setTheme", { theme: inForce === "system" ? null : kind }).catch(() => undefined);
    }
  }, [inForce, systemDark]);
}

export function useThemeKind(): "light" | "dark" {
  return useSyncExternalStore(
    (cb) => {
      const o = new MutationObserver(cb);
      o.observe(document.documentElement, { attributes: true, attributeFilter: ["data-kind"] });
      return () => o.disconnect();
    },
    () => (document.documentElement.dataset.kind === "dark" ? "dark" : "light"),
  );
}

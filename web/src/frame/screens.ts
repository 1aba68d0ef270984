// Each screen is its own module, fetched only when a window first shows it, so a small window
// never loads the main list.
import type { ComponentType } from "react";
import type { Route } from "../lib/route";
import type { ScreenProps } from "./screenProps";

type Loader = () => Promise<{ default: ComponentType<ScreenProps> }>;

export const SCREENS: Record<Exclude<Route["kind"], "unknown">, Loader> = {
  main: () => import("../main/MainWindow"),
  fileinfo: () => import("../screens/FileInfoWindow"),
  links: () => import("../screens/LinksWindow"),
  progress: () => import("../screens/ProgressWindow"),
  complete: () => import("../screens/CompleteWindow"),
  player: () => import("../screens/PlayerWindow"),
  playready: () => import("../screens/PlayReadyWindow"),
  selftest: () => import("../selftest/SelfTestWindow"),
};

const loaded = new Map<string, ComponentType<ScreenProps>>();

export function loadedScreen(kind: string): ComponentType<ScreenProps> | undefined {
  return loaded.get(kind);
}

export async function loadScreen(kind: Route["kind"]): Promise<ComponentType<ScreenProps> | undefined> {
  if (kind === "unknown") return undefined;
  const have = loaded.get(kind);
  if (have) return have;
  const mod = await SCREENS[kind]();
  loaded.set(kind, mod.default);
  return mod.default;
}

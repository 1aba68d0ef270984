import { useEffect, useState, useSyncExternalStore, type ComponentType } from "react";
import { backend } from "../backend/backend";
import { PopupHost } from "../controls/PopupHost";
import { ToastStack } from "../controls/ToastStack";
import { currentLanguage, isLanguageLoaded, loadLanguage, setLanguage, t } from "../lib/i18n";
import { parseRoute, type Route } from "../lib/route";
import { useSettings } from "../lib/settings";
import { useTheme } from "../lib/theme";
import { useStore } from "../store";
import { ErrorBoundary } from "./ErrorBoundary";
import { ServiceLockOverlay } from "./ServiceLockOverlay";
import { reportReady } from "./reports";
import type { ScreenProps } from "./screenProps";
import { loadedScreen, loadScreen } from "./screens";

function subscribeHash(cb: () => void): () => void {
  window.addEventListener("hashchange", cb);
  return () => window.removeEventListener("hashchange", cb);
}

function screenProps(route: Route): ScreenProps {
  if (route.kind === "fileinfo" || route.kind === "links") return { pendingId: route.id };
  if ("id" in route) return { id: route.id };
  return {};
}

function Screen({ route, onMounted }: { route: Route; onMounted: () => void }) {
  const [Comp, setComp] = useState<ComponentType<ScreenProps> | undefined>(() => loadedScreen(route.kind));
  useEffect(() => {
    let live = true;
    setComp(() => loadedScreen(route.kind));
    loadScreen(route.kind).then(
      (c) => live && setComp(() => c),
      (e: unknown) => console.error("cannot load this window's screen", e),
    );
    return () => {
      live = false;
    };
  }, [route.kind]);
  useEffect(() => {
    if (Comp) onMounted();
  }, [Comp, onMounted]);
  if (route.kind === "unknown") {
    return <div className="unknown-view">{t("Unknown view “{hash}”.", { hash: route.hash })}</div>;
  }
  if (!Comp) return null;
  const id = "id" in route ? route.id : undefined;
  return <Comp key={id ?? route.kind} {...screenProps(route)} />;
}

export function AppFrame() {
  const hash = useSyncExternalStore(subscribeHash, () => window.location.hash);
  const route = parseRoute(hash);
  const settings = useSettings();
  const loaded = useStore((s) => s.loaded);
  const [, languageLoaded] = useState(0);
  const [mounted, setMounted] = useState(route.kind === "unknown");
  useTheme(settings?.theme);

  // The window keeps the language it shows until the catalogue of a newly chosen one is there.
  const wanted = settings?.language;
  useEffect(() => {
    if (wanted === undefined || isLanguageLoaded(wanted)) return;
    void loadLanguage(wanted).then(() => languageLoaded((n) => n + 1));
  }, [wanted]);
  const language = wanted !== undefined && isLanguageLoaded(wanted) ? setLanguage(wanted) : currentLanguage();

  useEffect(() => {
    if (route.kind === "main" && settings) void backend.setUiLanguage(language).catch(() => undefined);
  }, [route.kind, language, settings !== null]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    document.documentElement.dataset.route = route.kind;
  }, [route.kind]);

  useEffect(() => {
    const onMenu = (e: MouseEvent) => {
      const el = e.target as HTMLElement | null;
      if (el?.closest("input, textarea, .selectable")) return;
      e.preventDefault();
    };
    document.addEventListener("contextmenu", onMenu);
    return () => document.removeEventListener("contextmenu", onMenu);
  }, []);

  // The Ctrl+Q printed beside "Quit Zorv" works in every window, not only where the menu is.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey || e.key.toLowerCase() !== "q") return;
      e.preventDefault();
      void backend.quitApp().catch((error: unknown) => console.warn("quit_app", error));
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  useEffect(() => {
    if (settings && mounted && (route.kind !== "main" || loaded)) reportReady();
  }, [settings, mounted, loaded, route.kind]);

  const noteMounted = useStableCallback(() => setMounted(true));
  const resetKey = `${language}|${hash}`;
  return (
    <>
      <ErrorBoundary resetKey={resetKey}>
        <Screen key={language} route={route} onMounted={noteMounted} />
      </ErrorBoundary>
      <PopupHost />
      <ToastStack />
      {route.kind !== "selftest" && (
        <ErrorBoundary resetKey="" silent>
          <ServiceLockOverlay />
        </ErrorBoundary>
      )}
    </>
  );
}

function useStableCallback(fn: () => void): () => void {
  const [f] = useState(() => fn);
  return f;
}

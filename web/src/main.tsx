import { createRoot } from "react-dom/client";
import { inShell, replaceTransport } from "./backend/backend";
import { AppFrame } from "./frame/AppFrame";
import { installCspReport } from "./frame/reports";
import { loadScreen } from "./frame/screens";
import { loadLanguage } from "./lib/i18n";
import { PLAYER_STANDBY_HASH, parseRoute } from "./lib/route";
import { loadSettingsOnce } from "./lib/settings";
import { askPlayerEarly } from "./player/earlyAsk";
import "./styles.css";

window.addEventListener("unhandledrejection", (e) => console.error("unhandled rejection", e.reason));
// In an ordinary browser the in-memory stand-in for the core answers: a chunk of its own, which
// the program never fetches.
if (!inShell()) void import("./mock/mock").then((m) => replaceTransport(m.mockTransport()));
installCspReport();
// The standby page renders nothing: it only readies its process for the next player window.
if (window.location.hash === PLAYER_STANDBY_HASH) {
  void import("./player/standby").then((m) => m.warmPlayerProcess());
} else {
  start();
}

function start(): void {
  const route = parseRoute(window.location.hash);
  if (route.kind === "player") askPlayerEarly(route.id);
  const language = loadSettingsOnce()
    .then((s) => (s ? loadLanguage(s.language) : undefined))
    .catch((e: unknown) => console.error("cannot load this window's language", e));
  const screen = loadScreen(route.kind).catch((e: unknown) => console.error("cannot load this window's screen", e));

  void Promise.allSettled([language, screen]).then(() => {
    const root = document.getElementById("root");
    if (root) createRoot(root).render(<AppFrame />);
  });
}

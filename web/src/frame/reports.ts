// Reports the shell waits for: the page has drawn (so the window can be shown), and content the
// page's security policy blocked.
import { emit, inShell, windowLabel } from "../backend/backend";
import { CSP_EVENT, READY_EVENT } from "../types";

const started = performance.now();
let readySent = false;
let held: Promise<unknown> | null = null;
const MAX_CSP_REPORTS = 10;
let cspReports = 0;

/**
 * Keeps the window hidden until `until` settles, at most `ms` (the shell shows it after its own
 * grace period anyway): a screen whose first answer changes its size shows at that size, rather
 * than growing under the pointer a moment after it appeared. Called before the screen's first
 * render has been reported.
 */
export function holdReady(until: Promise<unknown>, ms: number): void {
  const bound = new Promise<void>((resolve) => setTimeout(resolve, ms));
  held = Promise.race([
    until.then(
      () => undefined,
      () => undefined,
    ),
    bound,
  ]);
}

export function reportReady(): void {
  if (readySent) return;
  readySent = true;
  if (!inShell()) return;
  void (held ?? Promise.resolve())
    .then(() => windowLabel())
    .then((label) => emit(READY_EVENT, { label, ms: Math.round(performance.now() - started) }))
    .catch(() => undefined);
}

export function installCspReport(): void {
  document.addEventListener("securitypolicyviolation", (e) => {
    if (!inShell() || cspReports >= MAX_CSP_REPORTS) return;
    cspReports += 1;
    const source = e.sourceFile ? `${e.sourceFile}:${e.lineNumber}` : "";
    void windowLabel()
      .then((label) => emit(CSP_EVENT, { label, directive: e.violatedDirective, blocked: e.blockedURI, source }))
      .catch(() => undefined);
  });
}

// Reports the shell waits for: the page has drawn (so the window can be shown), and content the
// page's security policy blocked.
import { emit, inShell, windowLabel } from "../backend/backend";
import { CSP_EVENT, READY_EVENT } from "../types";

const started = performance.now();
let readySent = false;
const MAX_CSP_REPORTS = 10;
let cspReports = 0;

export function reportReady(): void {
  if (readySent) return;
  readySent = true;
  if (!inShell()) return;
  const ms = Math.round(performance.now() - started);
  void windowLabel()
    .then((label) => emit(READY_EVENT, { label, ms }))
    .catch(() => undefined);
}

export function installCspReport(): void {
  document.addEventListener("securitypolicyviolation", (e) => {
    if (!inShell() || cspReports >= MAX_CSP_REPORTS) return;
    cspReports += 1;
    const source = e.sourceFile ? `${e.sourceFile}:${e.lineNumber}` : "";
    void windowLabel()
      .then((label) =>
        emit(CSP_EVENT, { label, directive: e.violatedDirective, blocked: e.blockedURI, source }),
      )
      .catch(() => undefined);
  });
}

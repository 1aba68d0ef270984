import { useEffect, useState } from "react";
import { invoke, onEvent } from "../backend/backend";
import type { ScreenProps } from "../frame/screenProps";
import type { NewDownload } from "../types";
import { makeChecks, NOT_YET_BUILT } from "./checks";
import { readSelfTestQuery, testFileUrl, type SelfTestQuery } from "./query";
import { errorText, makeReport, runChecks, type SelfTestResult } from "./runner";
import "./selftest.css";

type Show = (results: SelfTestResult[]) => void;

// The window runs once per page, also when React mounts it twice.
let started = false;

async function runWhenDone(q: SelfTestQuery, show: Show): Promise<void> {
  const req: NewDownload = {
    url: testFileUrl(q.base, "st-exit.bin", 65536),
    saveDir: q.dir,
    startNow: false,
    queueId: null,
    duplicateAction: "rename",
  };
  const id = await invoke("add_download", { req });
  const completion = { showCompleteDialog: false, action: "exit", force: false } as const;
  await invoke("update_download", { id, patch: { completion } });
  await invoke("start_downloads", { ids: [id] });
  show([{ name: "when-done exit", ok: true, detail: `download #${id} started; waiting for the countdown`, ms: 0 }]);
}

async function runPlay(q: SelfTestQuery, show: Show): Promise<void> {
  const later = q.scenario === "play-later";
  const req: NewDownload = {
    url: q.url,
    kind: q.kind,
    fileName: q.name,
    mediaVariant: q.variant,
    saveDir: q.dir,
    startNow: true,
    duplicateAction: "rename",
    playWhileDownloading: later,
  };
  const id = await invoke("add_download", { req });
  if (later) {
    await invoke("update_download", { id, patch: {} });
    show([{ name: "play", ok: true, detail: `download #${id} started; waiting for Ready to Play`, ms: 0 }]);
    return;
  }
  await invoke("play_download", { id });
  show([{ name: "play", ok: true, detail: `download #${id} started; the player is open`, ms: 0 }]);
  try {
    const info = await invoke("play_info", { id });
    await fetch(`${q.base}/dbg?${encodeURIComponent(JSON.stringify(info))}`);
  } catch {
    // The debugging record is a help for whoever reads the server's log, never a result.
  }
  for (const { delayMs, js } of q.scripts) {
    setTimeout(() => void invoke("selftest_eval", { label: `player-${id}`, js }).catch(() => undefined), delayMs);
  }
}

async function runAll(q: SelfTestQuery, show: Show, finish: () => void): Promise<string> {
  let events = 0;
  const stop = await onEvent("downloads-changed", () => {
    events += 1;
  });
  const added = new Set<number>();
  let results: SelfTestResult[];
  try {
    const checks = makeChecks({ base: q.base, dir: q.dir, added, events: () => events });
    results = await runChecks(checks, { missing: NOT_YET_BUILT, onResult: show });
  } finally {
    stop();
  }
  finish();
  return invoke("selftest_report", { report: makeReport(results, new Date()) });
}

export default function SelfTestWindow(_props: ScreenProps) {
  const [results, setResults] = useState<SelfTestResult[]>([]);
  const [finished, setFinished] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);

  useEffect(() => {
    if (started) return;
    started = true;
    const q = readSelfTestQuery(window.location.hash);
    const run =
      q.scenario === "whendone"
        ? runWhenDone(q, setResults)
        : q.scenario === "all"
          ? runAll(q, setResults, () => setFinished(true))
          : runPlay(q, setResults);
    void run.then(
      () => setFinished(true),
      (e: unknown) => {
        setProblem(errorText(e));
        setFinished(true);
      },
    );
  }, []);

  return (
    <div className="selftest selectable">
      <h1>Self-test {finished ? "finished" : "running…"}</h1>
      {problem && <p className="selftest-problem">{problem}</p>}
      <table>
        <tbody>
          {results.map((r, i) => (
            <tr key={i} className={r.skipped ? "skipped" : r.ok ? "passed" : "failed"}>
              <td className="mark">{r.skipped ? "–" : r.ok ? "✓" : "✗"}</td>
              <td className="name">{r.name}</td>
              <td className="detail">{r.detail}</td>
              <td className="ms">{r.ms} ms</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

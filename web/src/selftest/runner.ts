// Runs the self-test's checks one after another and makes the report the back end stores.

export interface SelfTestResult {
  name: string;
  ok: boolean;
  detail: string;
  ms: number;
  /** Set when the check could not run in this build; such a check counts neither way. */
  skipped?: boolean;
}

export interface SelfTestReport {
  when: string;
  passed: number;
  failed: number;
  skipped: number;
  results: SelfTestResult[];
}

/** Parts of the program that some checks need and that a build may not have yet. */
export type Subsystem = "streams" | "grabber" | "browserHost" | "player";

export interface Check {
  name: string;
  needs?: Subsystem;
  run: () => Promise<string>;
}

/** A check that decides by itself that it cannot run here. */
export class Skip extends Error {}

export interface RunOptions {
  /** Subsystems not in this build, each with the reason shown for the checks that need them. */
  missing?: Partial<Record<Subsystem, string>>;
  now?: () => number;
  onResult?: (results: SelfTestResult[]) => void;
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

/**
 * Why a failed check counts as skipped, or null when it is a real failure: it decided so itself,
 * or it needs a part this build lacks. The failure text is kept beside the reason, so a check
 * skipped for the wrong reason shows. A command the dispatcher does not know is a failure like any
 * other unless the check needs a missing part: a lost registration must not pass unseen.
 */
export function skipReason(check: Check, error: unknown, missing: RunOptions["missing"] = {}): string | null {
  const text = errorText(error);
  if (error instanceof Skip) return text;
  const reason = check.needs ? missing[check.needs] : undefined;
  return reason ? `${reason} (${text})` : null;
}

export async function runChecks(checks: readonly Check[], options: RunOptions = {}): Promise<SelfTestResult[]> {
  const now = options.now ?? (() => performance.now());
  const results: SelfTestResult[] = [];
  for (const check of checks) {
    const started = now();
    let result: SelfTestResult;
    try {
      const detail = await check.run();
      result = { name: check.name, ok: true, detail, ms: 0 };
    } catch (error) {
      const reason = skipReason(check, error, options.missing);
      result =
        reason === null
          ? { name: check.name, ok: false, detail: errorText(error), ms: 0 }
          : { name: check.name, ok: true, detail: `skipped: ${reason}`, ms: 0, skipped: true };
    }
    result.ms = Math.max(0, Math.round(now() - started));
    results.push(result);
    options.onResult?.([...results]);
  }
  return results;
}

export function makeReport(results: readonly SelfTestResult[], when: Date): SelfTestReport {
  const skipped = results.filter((r) => r.skipped).length;
  const failed = results.filter((r) => !r.ok).length;
  return {
    when: when.toISOString(),
    passed: results.length - failed - skipped,
    failed,
    skipped,
    results: [...results],
  };
}

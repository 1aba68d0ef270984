// Feeds a remux run's fragmented MP4 into the web view's media source: fetches the run's output
// piece by piece, keeps about a minute ahead and half a minute behind the position, restarts the
// run on seeks far away and on stalls, and reports failures for the page to escalate.
import type { RemuxPlan } from "./plan";
import type { RemuxRequest, RemuxStart } from "./records";

const AHEAD_S = 60;
const BEHIND_S = 30;
const WATCHDOG_MS = 500;
const SEEK_DELAY_MS = 180;
const FULL_WAIT_MS = 400;
const STUCK_MS = 2000;
const RESTART_GAP_MS = 15_000;

export interface RemuxPlayerOptions {
  media: HTMLMediaElement;
  plan: RemuxPlan;
  start: number;
  /** Starts a run of the plan's request at a position; answers its number and output addresses. */
  startRun: (request: RemuxRequest) => Promise<RemuxStart>;
  onFail: (text: string) => void;
  onRun: (run: number) => void;
  fetcher?: typeof fetch;
  now?: () => number;
}

type SourceCtor = new () => MediaSource;

function mediaSourceClass(): SourceCtor | null {
  const scope = globalThis as unknown as { MediaSource?: SourceCtor; ManagedMediaSource?: SourceCtor };
  return scope.MediaSource ?? scope.ManagedMediaSource ?? null;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function isQuotaError(error: unknown): boolean {
  return error instanceof DOMException && (error.name === "QuotaExceededError" || error.code === 22);
}

export class RemuxPlayer {
  private readonly media: HTMLMediaElement;
  private readonly options: RemuxPlayerOptions;
  private readonly source: MediaSource;
  private readonly objectUrl: string;
  private readonly fetcher: typeof fetch;
  private readonly now: () => number;
  private buffer: SourceBuffer | null = null;
  private generation = 0;
  private startedAt = 0;
  private pumping = false;
  private stuckSince: number | null = null;
  private restartedAt = -Infinity;
  private nudge = false;
  private seekTimer: ReturnType<typeof setTimeout> | null = null;
  private watchdog: ReturnType<typeof setInterval> | null = null;
  private destroyed = false;

  constructor(options: RemuxPlayerOptions) {
    const Source = mediaSourceClass();
    if (!Source) throw new Error("no Media Source Extensions");
    this.options = options;
    this.media = options.media;
    this.fetcher = options.fetcher ?? ((input, init) => fetch(input, init));
    this.now = options.now ?? (() => performance.now());
    this.source = new Source();
    this.objectUrl = URL.createObjectURL(this.source);
    this.media.src = this.objectUrl;
    this.source.addEventListener(
      "sourceopen",
      () => {
        if (this.destroyed) return;
        try {
          this.buffer = this.source.addSourceBuffer(options.plan.mime);
          if (options.plan.duration && Number.isFinite(options.plan.duration))
            this.source.duration = options.plan.duration;
          this.startAt(options.start);
        } catch (error) {
          options.onFail(error instanceof Error ? error.message : String(error));
        }
      },
      { once: true },
    );
    this.watchdog = setInterval(() => this.tick(), WATCHDOG_MS);
  }

  /** Seconds buffered after the position in the range that holds it (a range counts from 1 s before its start). */
  ahead(): number {
    const t = this.media.currentTime;
    const ranges = this.buffer ? this.bufferedRanges() : this.media.buffered;
    for (let i = 0; i < ranges.length; i += 1) {
      if (ranges.start(i) - 1 <= t && t < ranges.end(i)) return ranges.end(i) - t;
    }
    return 0;
  }

  private bufferedRanges(): TimeRanges {
    try {
      return this.buffer ? this.buffer.buffered : this.media.buffered;
    } catch {
      return this.media.buffered;
    }
  }

  private current(generation: number): boolean {
    return !this.destroyed && generation === this.generation;
  }

  startAt(t: number): void {
    this.generation += 1;
    const generation = this.generation;
    this.startedAt = t;
    if (this.source.readyState === "open" && this.buffer) {
      try {
        this.buffer.abort();
      } catch {
        // Nothing was being appended.
      }
    }
    this.options
      .startRun({ ...this.options.plan.request, start: t })
      .then(async (answer) => {
        if (!this.current(generation)) return;
        this.options.onRun(answer.run);
        this.pumping = true;
        try {
          await this.pump(generation, answer.urls);
        } finally {
          if (this.current(generation)) this.pumping = false;
        }
      })
      .catch((error: unknown) => {
        if (!this.current(generation)) return;
        this.pumping = false;
        if (!this.media.error) this.options.onFail(error instanceof Error ? error.message : String(error));
      });
  }

  private async pump(generation: number, urls: string[]): Promise<void> {
    let at = 0;
    while (this.current(generation)) {
      if (this.ahead() > AHEAD_S) {
        await sleep(FULL_WAIT_MS);
        continue;
      }
      let response: Response;
      try {
        response = await this.fetcher(urls[at]!, { cache: "no-store" });
      } catch (error) {
        at += 1;
        if (at >= urls.length) throw error;
        continue;
      }
      if (!this.current(generation)) return;
      if (response.status === 204) continue;
      if (response.status === 416) {
        await this.finish(generation);
        return;
      }
      if (response.status < 200 || response.status > 299) throw new Error(`ffmpeg: ${response.status}`);
      const body = await response.arrayBuffer();
      if (!this.current(generation)) return;
      if (body.byteLength > 0) await this.append(generation, body);
    }
  }

  private async idle(): Promise<void> {
    const buffer = this.buffer;
    if (!buffer?.updating) return;
    await new Promise<void>((resolve) => buffer.addEventListener("updateend", () => resolve(), { once: true }));
  }

  private async append(generation: number, data: ArrayBuffer): Promise<void> {
    await this.idle();
    await this.evict();
    while (this.current(generation)) {
      try {
        await this.idle();
        this.buffer?.appendBuffer(data);
        await this.idle();
        return;
      } catch (error) {
        if (!isQuotaError(error)) throw error;
        await sleep(500);
        await this.evict();
      }
    }
  }

  private async remove(from: number, to: number): Promise<void> {
    if (!this.buffer || to <= from) return;
    await this.idle();
    this.buffer.remove(from, to);
    await this.idle();
  }

  private async evict(): Promise<void> {
    const ranges = this.bufferedRanges();
    if (!ranges.length) return;
    const t = this.media.currentTime;
    if (ranges.start(0) < t - (BEHIND_S + 5)) await this.remove(0, t - BEHIND_S);
    const end = ranges.end(ranges.length - 1);
    if (end > t + 180) await this.remove(t + 120, end);
  }

  private async finish(generation: number): Promise<void> {
    while (this.buffer?.updating) await sleep(50);
    if (this.current(generation) && this.source.readyState === "open") {
      try {
        this.source.endOfStream();
      } catch {
        // Ended already.
      }
    }
  }

  /** The media element starts seeking to t: restart the run there unless the buffer already holds it. */
  seek(t: number): void {
    const ranges = this.bufferedRanges();
    for (let i = 0; i < ranges.length; i += 1) {
      if (ranges.start(i) <= t && ranges.end(i) - t > 0.5) return;
    }
    if (Math.abs(t - this.startedAt) <= 0.5) return;
    if (this.seekTimer) clearTimeout(this.seekTimer);
    this.seekTimer = setTimeout(() => {
      this.seekTimer = null;
      if (!this.destroyed) this.startAt(t);
    }, SEEK_DELAY_MS);
  }

  private tick(): void {
    if (!this.buffer || this.destroyed) return;
    const media = this.media;
    const ahead = this.ahead();
    if (media.seeking && ahead > 0.5) {
      this.nudge = !this.nudge;
      if (this.nudge) media.currentTime += 0.001;
      return;
    }
    const nearEnd = Number.isFinite(media.duration) && media.duration - media.currentTime <= 0.5;
    if (media.paused || media.seeking || ahead > 0.5 || nearEnd) {
      this.stuckSince = null;
      return;
    }
    const ranges = this.bufferedRanges();
    const t = media.currentTime;
    for (let i = 0; i < ranges.length; i += 1) {
      const start = ranges.start(i);
      if (start > t && start - t < 1) {
        media.currentTime = start + 0.01;
        return;
      }
    }
    const now = this.now();
    this.stuckSince ??= now;
    let dataBeyond = false;
    for (let i = 0; i < ranges.length; i += 1) if (ranges.end(i) > t + 1) dataBeyond = true;
    if (
      (!this.pumping || dataBeyond) &&
      now - this.stuckSince >= STUCK_MS &&
      now - this.restartedAt >= RESTART_GAP_MS
    ) {
      this.restartedAt = now;
      this.stuckSince = null;
      this.startAt(t);
    }
  }

  destroy(): void {
    this.destroyed = true;
    if (this.seekTimer) clearTimeout(this.seekTimer);
    if (this.watchdog) clearInterval(this.watchdog);
    this.generation += 1;
    URL.revokeObjectURL(this.objectUrl);
  }
}

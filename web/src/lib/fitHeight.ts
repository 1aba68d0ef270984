// Keeps a small window exactly as tall as its content. The window manager may refuse or round a
// size, so a height that cannot be reached is remembered and not asked for again, and a grow
// followed at once by the matching shrink is taken as an oscillation and stopped.

export const MIN_INTERVAL_MS = 500;
export const SHRINK_DELAY_MS = 600;
export const MIN_SHRINK_PX = 8;
export const TOLERANCE_PX = 2;
export const OSCILLATION_MS = 1000;
export const MARGIN_PX = 80;

export interface Measure {
  /** The content's height. */
  height: number;
  /** The screen's available height, when the screen tells. */
  screenHeight: number | null;
  /** The window's current viewport height. */
  viewport: number;
}

export interface FitDeps {
  now(): number;
  measure(): Measure;
  /** Runs fn after ms, replacing any earlier delayed attempt. */
  later(fn: () => void, ms: number): void;
  windowState(): Promise<{ maximized: boolean; minimized: boolean; fullscreen: boolean }>;
  innerHeight(): Promise<number>;
  setInnerHeight(height: number): Promise<void>;
  warn(message: string, error: unknown): void;
}

/**
 * The tallest the window may be: a margin short of the screen's work area, at least 200 px. Where
 * it stands is the shell's to settle: a window that grows past the bottom of the work area is
 * moved up (app/shell/windows), so its content is not cut to the room below its top, which the
 * page may learn only after it has grown.
 */
export function heightCap(screenHeight: number | null): number {
  return Math.max(200, (screenHeight ?? 900) - MARGIN_PX);
}

export class FitController {
  private lastResizeAt = Number.NEGATIVE_INFINITY;
  private lastDelta = 0;
  private stuck: number | null = null;
  private running = false;
  private again = false;

  constructor(private readonly deps: FitDeps) {}

  request(delayed = false): void {
    const m = this.deps.measure();
    const target = Math.min(Math.ceil(m.height), heightCap(m.screenHeight));
    if (m.viewport < 40) return;
    const d = target - m.viewport;
    if (Math.abs(d) < TOLERANCE_PX) return;
    if (this.stuck !== null && Math.abs(this.stuck - target) <= TOLERANCE_PX) return;
    this.stuck = null;
    if (d < 0 && -d < MIN_SHRINK_PX) return;
    const now = this.deps.now();
    const wait = Math.max(d < 0 && !delayed ? SHRINK_DELAY_MS : 0, this.lastResizeAt + MIN_INTERVAL_MS - now);
    if (wait > 0) {
      this.deps.later(() => this.request(true), wait);
      return;
    }
    if (d < 0 && this.lastDelta > 0 && now - this.lastResizeAt < OSCILLATION_MS && Math.abs(d + this.lastDelta) <= 4) {
      this.stuck = target;
      return;
    }
    if (this.running) {
      this.again = true;
      return;
    }
    void this.resize(d, target);
  }

  private async resize(d: number, target: number): Promise<void> {
    this.running = true;
    try {
      const state = await this.deps.windowState();
      if (state.maximized || state.minimized || state.fullscreen) return;
      const wanted = (await this.deps.innerHeight()) + d;
      await this.deps.setInnerHeight(wanted);
      this.lastResizeAt = this.deps.now();
      this.lastDelta = d;
      if (Math.abs((await this.deps.innerHeight()) - wanted) >= TOLERANCE_PX) this.stuck = target;
    } catch (error) {
      this.stuck = target;
      this.deps.warn("fit window height:", error);
    } finally {
      this.running = false;
      if (this.again) {
        this.again = false;
        this.request();
      }
    }
  }
}

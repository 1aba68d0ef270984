// The sizes of a link list's links that its source did not know (clipboard and grabber lists
// often do not), asked of the servers for the rows in view: a few at a time, each link once, so
// that a list of thousands asks only for what the user looks at.

/** Asks the size of one address; null when the server did not say. */
export type SizeProbe = (url: string) => Promise<number | null>;

/** How many sizes are asked at once. */
export const SIZE_PROBES_AT_ONCE = 3;

export class SizeQueue {
  private readonly known = new Map<string, number | null>();
  private readonly asked = new Set<string>();
  private waiting: string[] = [];
  private running = 0;
  private closed = false;

  constructor(
    private readonly probe: SizeProbe,
    private readonly learned: (url: string, size: number | null) => void,
    private readonly atOnce = SIZE_PROBES_AT_ONCE,
  ) {}

  /** The size learned for the address: a number, null when the server did not say, undefined while unknown. */
  size(url: string): number | null | undefined {
    return this.known.get(url);
  }

  /** The rows in view now: their addresses are asked next, in this order, before any asked for earlier. */
  want(urls: readonly string[]): void {
    if (this.closed) return;
    const fresh = urls.filter((u) => !this.asked.has(u));
    const wanted = new Set(fresh);
    this.waiting = [...fresh, ...this.waiting.filter((u) => !wanted.has(u))];
    // Rows scrolled far out of view are no longer worth asking for before the ones in it.
    this.waiting.length = Math.min(this.waiting.length, Math.max(fresh.length, 4 * this.atOnce));
    this.pump();
  }

  /** The window closes: nothing more is asked. */
  close(): void {
    this.closed = true;
    this.waiting = [];
  }

  private pump(): void {
    while (!this.closed && this.running < this.atOnce && this.waiting.length > 0) {
      const url = this.waiting.shift()!;
      if (this.asked.has(url)) continue;
      this.asked.add(url);
      this.running += 1;
      this.probe(url)
        .then(
          (size) => (typeof size === "number" && size >= 0 ? size : null),
          () => null,
        )
        .then((size) => {
          this.running -= 1;
          if (this.closed) return;
          this.known.set(url, size);
          this.learned(url, size);
          this.pump();
        });
    }
  }
}

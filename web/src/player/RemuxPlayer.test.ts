import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RemuxPlan } from "./plan";
import type { RemuxRequest, RemuxStart } from "./records";
import { RemuxPlayer } from "./RemuxPlayer";

// Just enough of a media source, its buffer and a media element for the feeder: appends land at
// once as the buffered range the test says, and nothing is decoded.
class FakeRanges implements TimeRanges {
  constructor(private readonly spans: [number, number][]) {}
  get length() {
    return this.spans.length;
  }
  start(i: number) {
    return this.spans[i]![0];
  }
  end(i: number) {
    return this.spans[i]![1];
  }
}

class FakeBuffer extends EventTarget {
  updating = false;
  spans: [number, number][] = [];
  appended: number[] = [];
  removed: [number, number][] = [];
  get buffered() {
    return new FakeRanges(this.spans);
  }
  appendBuffer(data: ArrayBuffer) {
    this.appended.push(data.byteLength);
  }
  remove(from: number, to: number) {
    this.removed.push([from, to]);
  }
  abort() {}
}

class FakeSource extends EventTarget {
  static last: FakeSource | null = null;
  readyState = "closed";
  duration = NaN;
  ended = false;
  buffer = new FakeBuffer();
  constructor() {
    super();
    FakeSource.last = this;
  }
  addSourceBuffer(mime: string) {
    if (!mime.includes("mp4")) throw new Error(`unsupported ${mime}`);
    return this.buffer;
  }
  endOfStream() {
    this.ended = true;
  }
  open() {
    this.readyState = "open";
    this.dispatchEvent(new Event("sourceopen"));
  }
}

function fakeMedia() {
  return {
    src: "",
    currentTime: 0,
    paused: false,
    seeking: false,
    duration: 600,
    error: null,
    buffered: new FakeRanges([]),
  } as unknown as HTMLMediaElement;
}

const plan: RemuxPlan = {
  request: {
    videoStream: 0,
    videoCodec: "h264",
    videoTag: "avc1",
    encodeVideo: false,
    audioStream: 1,
    encodeAudio: true,
    audioChannels: 6,
    subtitleStreams: [],
  },
  mime: 'video/mp4; codecs="avc1.64001f,mp4a.40.2"',
  duration: 600,
};

function answer(status: number, bytes = 0): Response {
  return { status, arrayBuffer: async () => new ArrayBuffer(bytes) } as Response;
}

describe("the remux feeder", () => {
  let runs: RemuxRequest[];
  let replies: (Response | Error)[];
  let fetched: string[];
  let failures: string[];

  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal("MediaSource", FakeSource);
    vi.stubGlobal("URL", { createObjectURL: () => "blob:feeder", revokeObjectURL: () => undefined });
    runs = [];
    replies = [];
    fetched = [];
    failures = [];
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  function start(media = fakeMedia(), startAt = 0) {
    const player = new RemuxPlayer({
      media,
      plan,
      start: startAt,
      startRun: async (request) => {
        runs.push(request);
        return {
          run: runs.length,
          urls: ["zazidode://localhost/7/remux/" + runs.length, "http://127.0.0.1:1/t/7/remux/" + runs.length],
        } satisfies RemuxStart;
      },
      onFail: (text) => failures.push(text),
      onRun: () => undefined,
      fetcher: async (url) => {
        fetched.push(String(url));
        const next = replies.shift() ?? answer(416);
        if (next instanceof Error) throw next;
        return next;
      },
    });
    FakeSource.last!.open();
    return { player, media, source: FakeSource.last! };
  }

  it("pulls pieces until the run ends, asking again at once on 204, then ends the stream", async () => {
    replies = [answer(200, 100), answer(204), answer(200, 50), answer(416)];
    const { player, source } = start(fakeMedia(), 42);
    await vi.advanceTimersByTimeAsync(1000);
    player.destroy();
    expect(runs).toEqual([{ ...plan.request, start: 42 }]);
    expect(source.duration).toBe(600);
    expect(source.buffer.appended).toEqual([100, 50]);
    expect(source.ended).toBe(true);
    expect(failures).toEqual([]);
  });

  it("moves to the next address for good when one cannot be reached, and fails on an error status", async () => {
    replies = [new TypeError("scheme refused"), answer(200, 10), answer(500)];
    const { player } = start();
    await vi.advanceTimersByTimeAsync(1000);
    player.destroy();
    expect(fetched.map((u) => u.split(":")[0])).toEqual(["zazidode", "http", "http"]);
    expect(failures).toEqual(["ffmpeg: 500"]);
  });

  it("restarts on a seek outside the buffer after 180 ms, the last of quick seeks winning, and not inside it", async () => {
    replies = [answer(200, 10), answer(204), answer(204)];
    const { player, source } = start();
    await vi.advanceTimersByTimeAsync(0);
    source.buffer.spans = [[0, 90]];
    player.seek(30);
    await vi.advanceTimersByTimeAsync(1000);
    expect(runs.map((r) => r.start)).toEqual([0]);
    player.seek(500);
    await vi.advanceTimersByTimeAsync(100);
    player.seek(600);
    await vi.advanceTimersByTimeAsync(179);
    expect(runs.map((r) => r.start)).toEqual([0]);
    await vi.advanceTimersByTimeAsync(1);
    expect(runs.map((r) => r.start)).toEqual([0, 600]);
    player.destroy();
  });

  it("waits while a minute is buffered ahead, and trims what lies far behind before appending", async () => {
    const media = fakeMedia();
    media.currentTime = 100;
    replies = [answer(200, 10), answer(200, 20)];
    const { source } = start(media, 100);
    source.buffer.spans = [[20, 170]];
    await vi.advanceTimersByTimeAsync(2000);
    expect(fetched).toEqual([]);
    source.buffer.spans = [[20, 150]];
    await vi.advanceTimersByTimeAsync(500);
    expect(source.buffer.appended).toEqual([10, 20]);
    expect(source.buffer.removed[0]).toEqual([0, 70]);
  });

  it("reports a type the media source refuses", () => {
    const player = new RemuxPlayer({
      media: fakeMedia(),
      plan: { ...plan, mime: "video/x-unknown" },
      start: 0,
      startRun: async () => ({ run: 1, urls: [] }),
      onFail: (t) => failures.push(t),
      onRun: () => undefined,
    });
    FakeSource.last!.open();
    expect(failures).toEqual(["unsupported video/x-unknown"]);
    player.destroy();
  });

  it("fails to construct without media source extensions", () => {
    vi.stubGlobal("MediaSource", undefined);
    expect(
      () =>
        new RemuxPlayer({
          media: fakeMedia(),
          plan,
          start: 0,
          startRun: async () => ({ run: 1, urls: [] }),
          onFail: () => undefined,
          onRun: () => undefined,
        }),
    ).toThrow("no Media Source Extensions");
  });
});

import { afterEach, describe, expect, it, vi } from "vitest";
import { replaceTransport } from "../backend/backend";
import type { Transport } from "../backend/transport";
import { makeChecks, type CheckContext } from "./checks";
import { runChecks } from "./runner";

// A core that answers from a table of command handlers and records every call.
function fakeCore(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const transport: Transport = {
    label: "selftest",
    call: async (command, args) => {
      calls.push({ command, args });
      const answer = answers[command];
      if (!answer) throw `Command ${command} not found`;
      return answer(args);
    },
    callBytes: async () => null,
    listen: async () => () => undefined,
    emit: async () => undefined,
    windowOp: async () => null,
  };
  replaceTransport(transport);
  return calls;
}

function context(): CheckContext {
  // Waiting moves the clock instead of sleeping, so a 60-second limit passes at once.
  vi.useFakeTimers({ toFake: ["Date"] });
  return {
    base: "http://127.0.0.1:9",
    dir: "/tmp/st",
    added: new Set(),
    events: () => 0,
    sleep: async (ms) => void vi.setSystemTime(Date.now() + ms),
  };
}

const find = (ctx: CheckContext, name: string) => makeChecks(ctx).find((c) => c.name === name)!;

afterEach(() => {
  vi.useRealTimers();
});

describe("the self-test's checks", () => {
  it("name the wanted and the current status when a download does not get there in time", async () => {
    const row = { id: 4, status: "downloading", error: "slow server", downloaded: 10 };
    const calls = fakeCore({ add_download: () => 4, list_downloads: () => [row] });
    const ctx = context();
    const started = Date.now();
    await expect(find(ctx, "download: add + complete").run()).rejects.toThrow(
      "timeout waiting for completed: status downloading slow server",
    );
    expect(Date.now() - started).toBeGreaterThanOrEqual(60_000);
    expect(calls[0]).toEqual({
      command: "add_download",
      args: {
        req: {
          url: "http://127.0.0.1:9/file/st-basic.bin?size=3145728",
          saveDir: "/tmp/st",
          startNow: true,
          queueId: null,
          duplicateAction: "rename",
        },
      },
    });
  });

  it("delete every download that any check added, however it was added, with its files", async () => {
    const calls = fakeCore({
      new_pending_links: () => 7,
      get_pending_links: () => ({ links: [{}, {}, {}] }),
      add_links: () => [21, 22],
      cancel_pending_links: () => null,
      delete_downloads: () => null,
      list_downloads: () => [{ id: 99, status: "completed" }],
    });
    const ctx = context();
    ctx.added.add(5);
    await find(ctx, "pending links: create + add").run();
    await expect(find(ctx, "delete with files").run()).resolves.toBe("3 deleted");
    const deleted = calls.find((c) => c.command === "delete_downloads")!.args;
    expect(deleted).toEqual({ ids: [5, 21, 22], deleteFiles: true });
  });

  it("put the settings back after a check that changed them, also when it fails", async () => {
    const saved: unknown[] = [];
    const old = { defaultSaveDir: "/home/u/Downloads", maxConnections: 8 };
    fakeCore({
      selftest_plant_orphan: () => "/tmp/st/orphan-test.bin.zorvpart",
      get_settings: () => old,
      save_settings: (a) => void saved.push(a.settings),
      find_orphan_parts: () => [],
    });
    await expect(find(context(), "leftover partial files: find + delete").run()).rejects.toThrow(
      "the planted file is not listed",
    );
    expect(saved).toEqual([{ ...old, defaultSaveDir: "/tmp/st" }, old]);
  });

  it.each([
    ["skips without ffmpeg and adds nothing", false, { ok: true, skipped: true }, []],
    ["downloads the chosen audio alone with ffmpeg", true, { ok: true, detail: "st-audio.m4a" }, ["add_download"]],
  ])("audio only %s", async (_, ffmpegFound, result, adds) => {
    const calls = fakeCore({
      app_info: () => ({ version: "1", ffmpegFound }),
      probe_url: () => ({ kind: "hls", media: { variants: [{ id: "0" }], audio: [{ id: "a0" }] } }),
      add_download: () => 8,
      list_downloads: () => [{ id: 8, status: "completed", fileName: "st-audio.m4a" }],
    });
    const [got] = await runChecks([find(context(), "media: audio only")]);
    expect(got).toMatchObject(result);
    expect(calls.filter((c) => c.command === "add_download").map((c) => c.command)).toEqual(adds);
    const add = calls.find((c) => c.command === "add_download");
    if (add) expect(add.args.req).toMatchObject({ kind: "hls", mediaAudio: "a0", mediaAudioOnly: true });
  });

  const tool = (extra: Record<string, unknown> = {}) => ({
    name: "yt-dlp",
    found: true,
    path: "/usr/bin/yt-dlp",
    version: "2023.03.04",
    managed: false,
    installable: true,
    busy: false,
    ...extra,
  });

  it.each([
    ["a copy on the computer", tool(), { ok: true, detail: "2023.03.04 at /usr/bin/yt-dlp" }],
    ["no copy", tool({ found: false, path: null, version: null }), { ok: true, detail: "not found" }],
    [
      "a key left out",
      (({ busy: _, ...rest }) => rest)(tool()),
      { ok: false, detail: "the answer's keys are name,found,path,version,managed,installable" },
    ],
    [
      "the keys in another order",
      (({ name, ...rest }) => ({ ...rest, name }))(tool()),
      { ok: false, detail: "the answer's keys are found,path,version,managed,installable,busy,name" },
    ],
    ["a path that is not absolute", tool({ path: "yt-dlp" }), { ok: false, detail: "path yt-dlp" }],
    ["a path although none was found", tool({ found: false, version: null }), { ok: false }],
  ])("tool status: %s", async (_, status, result) => {
    fakeCore({ tool_status: () => status });
    const [got] = await runChecks([find(context(), "tools: yt-dlp status")]);
    expect(got).toMatchObject(result);
  });

  const mediaAnswer = { kind: "site", media: { kind: "site", variants: [{ id: "h180" }], audio: [] }, warning: null };
  const noQuality = { kind: "site", media: null, warning: "no playable variant found", needsTool: null };
  const downloads = ["tool_status", "probe_url", "add_download", "list_downloads"];
  it.each([
    [
      "skips without yt-dlp and asks nothing more",
      false,
      mediaAnswer,
      "completed",
      { ok: true, skipped: true },
      ["tool_status"],
      null,
    ],
    [
      "downloads the first quality offered",
      true,
      mediaAnswer,
      "completed",
      { ok: true, detail: "st-clip.mp4 90000 bytes, 1 qualities offered" },
      downloads,
      "h180",
    ],
    [
      "downloads the page's best when no quality is offered",
      true,
      noQuality,
      "completed",
      { ok: true, detail: "st-clip.mp4 90000 bytes, 0 qualities offered" },
      downloads,
      null,
    ],
    [
      "stops at a probe that failed otherwise",
      true,
      { kind: "site", media: null, warning: "yt-dlp did not answer within 60 seconds", needsTool: null },
      "completed",
      { ok: false, detail: "the probe found yt-dlp did not answer within 60 seconds" },
      ["tool_status", "probe_url"],
      null,
    ],
    [
      "names the download's own error when it fails",
      true,
      mediaAnswer,
      "failed",
      { ok: false, detail: "the download failed: yt-dlp finished but the file is missing" },
      downloads,
      "h180",
    ],
  ])("site page: %s", async (_, found, probe, status, result, commands, variant) => {
    const calls = fakeCore({
      tool_status: () => tool({ found }),
      probe_url: () => probe,
      add_download: () => 9,
      list_downloads: () => [
        {
          id: 9,
          status,
          fileName: "st-clip.mp4",
          size: 90_000,
          error: status === "failed" ? "yt-dlp finished but the file is missing" : null,
        },
      ],
    });
    const [got] = await runChecks([find(context(), "media: site page through yt-dlp")]);
    expect(got).toMatchObject(result);
    expect(calls.map((c) => c.command)).toEqual(commands);
    const probed = calls.find((c) => c.command === "probe_url");
    if (probed) expect(probed.args).toEqual({ req: { url: "http://127.0.0.1:9/site/clip.html", kind: "site" } });
    const add = calls.find((c) => c.command === "add_download");
    if (add) expect(add.args.req).toMatchObject({ kind: "site", mediaVariant: variant, fileName: "st-clip.mp4" });
  });
});

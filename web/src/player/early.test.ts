import { describe, expect, it, vi } from "vitest";
import { askEarly, takeEarlyInfo, takeEarlyProbe } from "./early";
import type { MediaProbe, PlayInfo } from "./records";

const probe: MediaProbe = { duration: 10, video: null, audio: [], subtitles: [], canEncodeVideo: false };

function info(mode: PlayInfo["mode"]): PlayInfo {
  const address = "http://127.0.0.1:1/x";
  return { mode, name: "a.mp4", audioOnly: false, video: [address], audio: [], external: address, externalAudio: null };
}

function asker(answer: Promise<PlayInfo>) {
  return { playInfo: vi.fn(() => answer), playProbe: vi.fn(() => Promise.resolve(probe)) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("the player's early questions", () => {
  it("asks a file's probe once its info says file, and hands each answer out once, to its own download", async () => {
    const ask = asker(Promise.resolve(info("file")));
    askEarly(7, ask);
    expect(takeEarlyInfo(8)).toBeNull();
    const taken = takeEarlyInfo(7);
    expect(taken).not.toBeNull();
    expect(takeEarlyInfo(7)).toBeNull();
    await expect(taken).resolves.toMatchObject({ mode: "file" });
    // The info's own listener runs first: by the time the page hears "file", the probe is asked.
    expect(ask.playProbe).toHaveBeenCalledTimes(1);
    expect(takeEarlyProbe(8)).toBeNull();
    await expect(takeEarlyProbe(7)).resolves.toBe(probe);
    expect(takeEarlyProbe(7)).toBeNull();
    expect(ask.playInfo).toHaveBeenCalledTimes(1);
  });

  it.each([["stream"], ["preparing"], ["unavailable"], ["tracks"]] as const)(
    "asks no probe when the info's mode is %s",
    async (mode) => {
      const ask = asker(Promise.resolve(info(mode)));
      askEarly(3, ask);
      await settle();
      expect(ask.playProbe).not.toHaveBeenCalled();
      expect(takeEarlyProbe(3)).toBeNull();
    },
  );

  it("leaves a failed info to the page, which asks again itself", async () => {
    const ask = asker(Promise.reject(new Error("no such download")));
    askEarly(4, ask);
    await expect(takeEarlyInfo(4)).rejects.toThrow("no such download");
    expect(ask.playProbe).not.toHaveBeenCalled();
    expect(takeEarlyInfo(4)).toBeNull();
  });

  it("forgets an earlier download's answers when asked for another", async () => {
    const first = asker(Promise.resolve(info("file")));
    askEarly(1, first);
    const second = asker(new Promise<PlayInfo>(() => undefined));
    askEarly(2, second);
    await settle();
    expect(takeEarlyInfo(1)).toBeNull();
    expect(first.playProbe).not.toHaveBeenCalled();
  });
});

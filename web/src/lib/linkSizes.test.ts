import { describe, expect, it } from "vitest";
import { SizeQueue } from "./linkSizes";

function server() {
  const pending = new Map<string, (size: number | null) => void>();
  const asked: string[] = [];
  const probe = (url: string) => {
    asked.push(url);
    return new Promise<number | null>((resolve, reject) => {
      pending.set(url, (size) => (url.includes("broken") ? reject(new Error("refused")) : resolve(size)));
    });
  };
  const answer = async (url: string, size: number | null) => {
    pending.get(url)?.(size);
    pending.delete(url);
    await new Promise((r) => setTimeout(r, 0));
  };
  return { probe, asked, answer, open: () => pending.size };
}

describe("the sizes a link list learns for the rows in view", () => {
  it("asks a few at a time, each address once, the rows in view first", async () => {
    const s = server();
    const learned: [string, number | null][] = [];
    const queue = new SizeQueue(s.probe, (url, size) => learned.push([url, size]), 2);
    queue.want(["a", "b", "c", "d"]);
    expect(s.asked).toEqual(["a", "b"]);
    // Scrolled on: the new rows go before the ones still waiting; "a" is not asked again.
    queue.want(["x", "a"]);
    await s.answer("a", 100);
    expect(s.asked).toEqual(["a", "b", "x"]);
    await s.answer("b", null);
    await s.answer("x", 7);
    expect(s.asked).toEqual(["a", "b", "x", "c", "d"]);
    expect(s.open()).toBe(2);
    expect(learned).toEqual([
      ["a", 100],
      ["b", null],
      ["x", 7],
    ]);
    expect(queue.size("a")).toBe(100);
    expect(queue.size("b")).toBeNull();
    expect(queue.size("c")).toBeUndefined();
  });

  it("takes a failed probe as an unknown size and asks nothing after the window closed", async () => {
    const s = server();
    const learned: string[] = [];
    const queue = new SizeQueue(s.probe, (url) => learned.push(url), 1);
    queue.want(["broken", "b"]);
    await s.answer("broken", 5);
    expect(queue.size("broken")).toBeNull();
    expect(s.asked).toEqual(["broken", "b"]);
    queue.close();
    await s.answer("b", 9);
    queue.want(["c"]);
    expect(s.asked).toEqual(["broken", "b"]);
    expect(learned).toEqual(["broken"]);
  });
});

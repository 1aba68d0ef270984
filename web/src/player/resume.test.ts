import { beforeEach, describe, expect, it } from "vitest";
import { loadPosition, MAX_POSITIONS, POSITIONS_KEY, savePosition } from "./resume";

class MemoryStorage implements Storage {
  private items = new Map<string, string>();
  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  key(i: number) {
    return [...this.items.keys()][i] ?? null;
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
}

describe("resume positions", () => {
  let storage: MemoryStorage;
  beforeEach(() => {
    storage = new MemoryStorage();
  });

  it.each([
    // position, duration → stored
    [25, 600, 0],
    [31.7, 600, 31],
    [580, 600, 0],
    [560, 600, 560],
    [124, 130, 0],
    [123, 130, 123],
    [100, 190, 100],
  ])("at %s s of %s s stores %s", (p, d, stored) => {
    savePosition(storage, "a.mp4", p, d);
    expect(loadPosition(storage, "a.mp4")).toBe(stored);
  });

  it("forgets a place once the file is played near its end", () => {
    savePosition(storage, "a.mp4", 100, 600);
    savePosition(storage, "a.mp4", 599, 600);
    expect(loadPosition(storage, "a.mp4")).toBe(0);
  });

  it("keeps the 200 names saved last, a saved name moving to the end", () => {
    for (let i = 0; i < MAX_POSITIONS + 1; i += 1) savePosition(storage, `f${i}.mp4`, 100, 600);
    expect(loadPosition(storage, "f0.mp4")).toBe(0);
    savePosition(storage, "f1.mp4", 200, 600);
    savePosition(storage, "new.mp4", 100, 600);
    expect(loadPosition(storage, "f1.mp4")).toBe(200);
    expect(loadPosition(storage, "f2.mp4")).toBe(0);
    expect(Object.keys(JSON.parse(storage.getItem(POSITIONS_KEY)!))).toHaveLength(MAX_POSITIONS);
  });

  it.each(["not json", "[1,2]", "null", '{"a.mp4":"x"}'])("reads %s as nothing and overwrites it", (junk) => {
    storage.setItem(POSITIONS_KEY, junk);
    expect(loadPosition(storage, "a.mp4")).toBe(0);
    savePosition(storage, "b.mp4", 100, 600);
    expect(loadPosition(storage, "b.mp4")).toBe(100);
  });
});

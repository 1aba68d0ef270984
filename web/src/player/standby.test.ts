import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { clipBytes, FONT_SAMPLE } from "./standby";
import { STANDBY_CLIP_MP4 } from "./standbyClip";

// The top-level boxes of an MP4 file, in order.
function boxes(bytes: Uint8Array): string[] {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const names: string[] = [];
  for (let at = 0; at + 8 <= bytes.length;) {
    const size = view.getUint32(at);
    names.push(String.fromCharCode(...bytes.subarray(at + 4, at + 8)));
    if (size < 8) break;
    at += size;
  }
  return names;
}

describe("the standby clip", () => {
  it("is a whole MP4 file with its index before its media", () => {
    const bytes = clipBytes(STANDBY_CLIP_MP4);
    const names = boxes(bytes);
    expect(names[0]).toBe("ftyp");
    expect(names.indexOf("moov")).toBeGreaterThan(0);
    expect(names.indexOf("moov")).toBeLessThan(names.indexOf("mdat"));
    // The boxes fill the file exactly: nothing was cut off when it was written down.
    let end = 0;
    const view = new DataView(bytes.buffer);
    while (end + 8 <= bytes.length) end += view.getUint32(end);
    expect(end).toBe(bytes.length);
  });
});

describe("the font sample", () => {
  // A class renamed in the player's styles would leave the sample laying out text the player no
  // longer draws.
  it("names only classes that the player's styles define", () => {
    const styles = ["./player.css", "../styles.css"].map((name) =>
      readFileSync(new URL(name, import.meta.url), "utf8"),
    );
    const classes = [...FONT_SAMPLE.matchAll(/class="([^"]+)"/g)].flatMap((m) => (m[1] ?? "").split(" "));
    expect(classes.length).toBeGreaterThan(10);
    const undefinedClasses = classes.filter(
      (name) => !styles.some((css) => new RegExp(`\\.${name}(?![\\w-])`).test(css)),
    );
    expect(undefinedClasses).toEqual([]);
  });
});

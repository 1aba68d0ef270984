import { describe, expect, it } from "vitest";
import type { ZipEntry } from "../types";
import { buildTree, highlightParts, initialOpen, nextSort, savedFraction, sortTree, visibleRows, type ZipNode } from "./tree";

const file = (name: string, size = 10, compressedSize = 5, modified: number | null = null): ZipEntry => ({ name, size, compressedSize, modified, isDir: false });
const dir = (name: string, modified: number | null = null): ZipEntry => ({ name, size: 0, compressedSize: 0, modified, isDir: true });
const names = (n: ZipNode) => n.children.map((c) => c.name);
const shown = (root: ZipNode, open: Set<string>, filter = "") => visibleRows(sortTree(root, { key: "name", asc: true }), open, filter).map((r) => "  ".repeat(r.depth) + r.node.name);

describe("the tree", () => {
  it("makes the folders of a path and opens a single top folder", () => {
    const root = buildTree([file("a/b/c.txt")]);
    expect(shown(root, initialOpen(root))).toEqual(["a", "  b"]);
    expect(shown(root, new Set(["a", "a/b"]))).toEqual(["a", "  b", "    c.txt"]);
    expect(root.files).toBe(1);
  });

  it("treats backslashes as slashes and drops empty and dot components", () => {
    const root = buildTree([file("x\\y.txt"), file("x/z.txt"), file("./x//w.txt"), file("/"), dir("./")]);
    expect(names(root)).toEqual(["x"]);
    expect(names(root.children[0]!)).toEqual(["y.txt", "z.txt", "w.txt"]);
    expect(initialOpen(root)).toEqual(new Set(["x"]));
  });

  it("opens nothing when the top holds more than one folder", () => {
    expect(initialOpen(buildTree([file("a/1"), file("b/2")])).size).toBe(0);
    expect(initialOpen(buildTree([file("only.txt")])).size).toBe(0);
  });

  it("sorts folders first, then names in natural order either way round", () => {
    const root = buildTree([file("part10.c"), file("part9.c"), file("Part1.c"), dir("zeta/")]);
    expect(names(sortTree(root, { key: "name", asc: true }))).toEqual(["zeta", "Part1.c", "part9.c", "part10.c"]);
    expect(names(sortTree(root, { key: "name", asc: false }))).toEqual(["zeta", "part10.c", "part9.c", "Part1.c"]);
  });

  it("sorts numbers with names breaking ties, and an empty file counts as no saving", () => {
    const root = buildTree([file("b", 100, 50), file("a", 100, 50), file("empty", 0, 0), file("big", 100, 10)]);
    expect(names(sortTree(root, { key: "saved", asc: false }))).toEqual(["big", "a", "b", "empty"]);
    expect(names(sortTree(root, { key: "size", asc: true }))).toEqual(["empty", "a", "b", "big"]);
  });

  it.each([
    [{ key: "name", asc: true }, "name", { key: "name", asc: false }],
    [{ key: "name", asc: true }, "size", { key: "size", asc: false }],
    [{ key: "size", asc: false }, "name", { key: "name", asc: true }],
    [{ key: "modified", asc: false }, "modified", { key: "modified", asc: true }],
  ] as const)("from %j a click on %s sorts %j", (from, key, to) => expect(nextSort(from, key)).toEqual(to));

  it("adds up folders and takes the newest time unless the folder has its own", () => {
    const root = buildTree([dir("own/", 5), file("own/f", 10, 4, 900), file("free/f1", 10, 4, 300), file("free/f2", 30, 4, 700), file("free/f3", 0, 0, null)]);
    const [own, free] = [root.children[0]!, root.children[1]!];
    expect(own.modified).toBe(5);
    expect(free.modified).toBe(700);
    expect([free.size, free.compressedSize, free.files]).toEqual([40, 8, 3]);
    expect(root.files).toBe(4);
  });

  it.each([
    [100, 25, 0.75],
    [100, 100, 0],
    [100, 120, 0],
    [0, 0, null],
  ])("size %s packed %s saves %s", (size, compressedSize, out) => expect(savedFraction({ size, compressedSize })).toBe(out));
});

describe("the filter", () => {
  const root = buildTree([file("a/b/deep-Match.txt"), file("a/b/other.txt"), file("a/near.txt"), file("top.txt"), file("c/matchbox/x.bin")]);

  it("shows the folders on the way to a match open and hides the rest", () => {
    expect(shown(root, new Set(), "MATCH ")).toEqual(["a", "  b", "    deep-Match.txt", "c", "  matchbox"]);
  });

  it("highlights every match as text", () => {
    expect(highlightParts("a<b>ab", "AB")).toEqual([
      { text: "a<b>", hit: false },
      { text: "ab", hit: true },
    ]);
    expect(highlightParts("aaaa", "aa").map((p) => p.hit)).toEqual([true, true]);
  });
});

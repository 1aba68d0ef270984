import { describe, expect, it, vi } from "vitest";
import type { ZipEntry } from "../types";
import {
  buildTree,
  CUT_MARK,
  folderKeys,
  highlightParts,
  MAX_DEPTH,
  initialOpen,
  nextSort,
  savedFraction,
  sortTree,
  visibleRows,
  type ZipNode,
} from "./tree";

const file = (name: string, size = 10, compressedSize = 5, modified: number | null = null): ZipEntry => ({
  name,
  size,
  compressedSize,
  modified,
  isDir: false,
});
const dir = (name: string, modified: number | null = null): ZipEntry => ({
  name,
  size: 0,
  compressedSize: 0,
  modified,
  isDir: true,
});
const names = (n: ZipNode) => n.children.map((c) => c.name);
const shown = (root: ZipNode, open: Set<string>, filter = "") =>
  visibleRows(sortTree(root, { key: "name", asc: true }), open, filter).map((r) => "  ".repeat(r.depth) + r.node.name);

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
    const root = buildTree([
      dir("own/", 5),
      file("own/f", 10, 4, 900),
      file("free/f1", 10, 4, 300),
      file("free/f2", 30, 4, 700),
      file("free/f3", 0, 0, null),
    ]);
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
  ])("size %s packed %s saves %s", (size, compressedSize, out) =>
    expect(savedFraction({ size, compressedSize })).toBe(out),
  );
});

describe("the filter", () => {
  const root = buildTree([
    file("a/b/deep-Match.txt"),
    file("a/b/other.txt"),
    file("a/near.txt"),
    file("top.txt"),
    file("c/matchbox/x.bin"),
  ]);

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

describe("hostile names", () => {
  const deepest = (root: ZipNode) => {
    let at = root;
    let depth = 0;
    while (at.children.length > 0) {
      at = at.children[0]!;
      depth += 1;
    }
    return { at, depth };
  };

  it.each([
    ["32,000 levels of one file", file("a/".repeat(31_999) + "a"), "a" + CUT_MARK, false],
    ["32,000 levels of one folder", dir("a/".repeat(32_000)), "a" + CUT_MARK, true],
    ["65 levels, the last one cut away", file("d/".repeat(64) + "last.txt"), "d" + CUT_MARK, false],
  ])("%s stop at the deepest level, marked as cut", (_, entry, name, isDir) => {
    const { at, depth } = deepest(buildTree([entry]));
    expect(depth).toBe(MAX_DEPTH);
    expect([at.name, at.isDir]).toEqual([name, isDir]);
    expect(at.key.split("/")).toHaveLength(MAX_DEPTH);
  });

  it("keeps a name of exactly the deepest level whole", () => {
    const { at, depth } = deepest(buildTree([file("d/".repeat(MAX_DEPTH - 1) + "f.txt")]));
    expect([depth, at.name]).toEqual([MAX_DEPTH, "f.txt"]);
  });

  // Names of 64 levels that part at the deepest folder, which then holds one folder per name:
  // each name is walked level by level, and a folder that searched its children one by one
  // would make the work grow with the square of the entries. The work is counted as the
  // children looked at by a search, not timed, so a busy machine cannot change the figure:
  // eight times the entries look at about eight times as many children when the build is
  // linear, and 64 times as many when it is quadratic.
  it("builds 40,000 entries of 64 levels with work that grows with the entries", () => {
    const entries = (n: number) =>
      Array.from({ length: n }, (_, i) => file("level/".repeat(MAX_DEPTH - 2) + `${i}/f.bin`));
    const looked = (list: ZipEntry[]) => {
      let seen = 0;
      const find = Array.prototype.find;
      const spy = vi.spyOn(Array.prototype, "find").mockImplementation(function (this: unknown[], predicate, self) {
        return find.call(this, (value: unknown, index: number, array: unknown[]) => {
          seen += 1;
          return predicate.call(self, value, index, array);
        });
      });
      try {
        expect(buildTree(list).files).toBe(list.length);
      } finally {
        spy.mockRestore();
      }
      return seen;
    };
    const large = entries(40_000);
    expect(looked(large) / looked(entries(5_000))).toBeLessThan(24);
    const root = buildTree(large);
    expect(folderKeys(root)).toHaveLength(MAX_DEPTH - 2 + 40_000);
    expect(folderKeys(root).at(-1)).toBe("level/".repeat(MAX_DEPTH - 2) + "39999");
  });
});

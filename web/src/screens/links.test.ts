import { describe, expect, it } from "vitest";
import {
  initialTicks,
  addLinksRequest,
  ALL_TYPES,
  answerClashes,
  clashCounts,
  settledAction,
  type LinkClash,
  chosenUrls,
  headerState,
  shownIndexes,
  tickRange,
  tickShown,
  typeChoices,
  type PendingLink,
} from "./links";

const link = (fileName: string): PendingLink => ({
  url: `https://example.com/${fileName}`,
  text: "",
  fileName,
  ext: /\.([a-z0-9]+)$/.exec(fileName)?.[1] ?? "",
  size: null,
});
// 0..6: three pictures, two archives, a page without an extension and another picture.
const links = ["a.jpg", "b.zip", "c.jpg", "d.zip", "e.jpg", "page", "f.jpg"].map(link);
const all = new Set(links.map((_, i) => i));

describe("the type filter", () => {
  it("offers the types present, most links first, ties by name", () => {
    expect(typeChoices([...links, link("g.zip"), link("h.zip")])).toEqual([
      { ext: "jpg", count: 4 },
      { ext: "zip", count: 4 },
      { ext: "", count: 1 },
    ]);
    expect(typeChoices([])).toEqual([]);
  });

  it.each([
    [ALL_TYPES, [0, 1, 2, 3, 4, 5, 6]],
    ["jpg", [0, 2, 4, 6]],
    ["", [5]],
    ["mp4", []],
  ])("%j shows %j", (type, shown) => expect(shownIndexes(links, type)).toEqual(shown));

  it("adds only what it shows ticked, in list order", () => {
    const ticked = new Set([6, 1, 0, 5]);
    expect(chosenUrls(links, shownIndexes(links, "jpg"), ticked)).toEqual([
      "https://example.com/a.jpg",
      "https://example.com/f.jpg",
    ]);
    expect(chosenUrls(links, shownIndexes(links, ALL_TYPES), ticked).map((u) => u.slice(20))).toEqual([
      "a.jpg",
      "b.zip",
      "page",
      "f.jpg",
    ]);
  });
});

describe("ticks", () => {
  it("ticks only the files among a page's links, and everything another source lists", () => {
    const link = (url: string, ext: string) => ({ url, text: "", fileName: url, ext, size: null });
    const links = [
      link("a.zip", "zip"),
      link("about.html", "html"),
      link("news", ""),
      link("get.php", "php"),
      link("b.ISO", "iso"),
    ];
    expect([...initialTicks({ source: "browser", links })]).toEqual([0, 4]);
    expect([...initialTicks({ source: "clipboard", links })]).toEqual([0, 1, 2, 3, 4]);
  });

  const jpg = shownIndexes(links, "jpg");

  it("ticks or clears every shown link and leaves hidden ones alone", () => {
    expect([...tickShown(all, jpg, false)].sort()).toEqual([1, 3, 5]);
    expect([...tickShown(new Set([1]), jpg, true)].sort()).toEqual([0, 1, 2, 4, 6]);
  });

  it.each([
    ["downwards", 0, 4, false, [1, 3, 5, 6]],
    ["upwards", 4, 0, false, [1, 3, 5, 6]],
    ["one row", 2, 2, false, [0, 1, 3, 4, 5, 6]],
    ["from a row the filter hides", 1, 4, false, [0, 1, 2, 3, 4, 5, 6]],
  ])("a range %s over the shown pictures", (_, from, to, on, left) => {
    expect([...tickRange(all, jpg, from, to, on)].sort()).toEqual(left);
  });

  it.each([
    [[0, 2, 4, 6], "all"],
    [[0], "some"],
    [[1, 3], "none"],
  ] as const)("with %j ticked the header box of the pictures is %s", (ticked, state) => {
    expect(headerState(jpg, new Set(ticked))).toBe(state);
  });

  it("shows an empty header box for an empty view", () => expect(headerState([], all)).toBe("none"));
});

describe("the request", () => {
  it.each([
    [
      { folder: "  /data/pics  ", category: "video", queueId: "main" },
      true,
      { saveDir: "/data/pics", category: "video", queueId: "main", startNow: true },
    ],
    [
      { folder: "   ", category: "", queueId: "" },
      false,
      { saveDir: null, category: null, queueId: null, startNow: false },
    ],
  ])("from %j, start %s", (form, startNow, expected) => {
    expect(addLinksRequest(7, ["u"], form, startNow)).toEqual({ pendingId: 7, urls: ["u"], ...expected });
  });
});

describe("links that are already there", () => {
  const urls = ["https://a/1.zip", "https://a/2.zip", "https://a/3.zip", "https://a/4.zip"];
  const clashes: LinkClash[] = [
    { url: "https://a/1.zip", duplicateOf: 5, fileExists: true },
    { url: "https://a/3.zip", duplicateOf: null, fileExists: true },
    { url: "https://a/4.zip", duplicateOf: 9, fileExists: false },
  ];

  it("asks only when the setting says ask, and follows any other setting without asking", () => {
    expect(settledAction("ask", clashes)).toBe("ask");
    expect(settledAction(undefined, clashes)).toBe("ask");
    expect(settledAction("rename", clashes)).toBe("rename");
    expect(settledAction("overwrite", clashes)).toBe("overwrite");
    expect(settledAction("resume", clashes)).toBe("resume");
    expect(settledAction("ask", [])).toBeNull();
  });

  it("counts the addresses in the list and the files in the folder apart", () => {
    expect(clashCounts(clashes)).toEqual({ listed: 2, onDisk: 2, total: 3 });
  });

  it("skipping leaves out exactly the clashing links; the other answers keep them all", () => {
    expect(answerClashes(urls, clashes, "skip")).toEqual({ urls: ["https://a/2.zip"], duplicateAction: "rename" });
    expect(answerClashes(urls, clashes, "rename")).toEqual({ urls, duplicateAction: "rename" });
    expect(answerClashes(urls, clashes, "overwrite")).toEqual({ urls, duplicateAction: "overwrite" });
    expect(answerClashes(urls, clashes.slice(0, 1).concat(clashes.slice(1)), "skip").urls).not.toContain(
      "https://a/4.zip",
    );
  });

  it("sends the settled action with the request, and none when nothing clashes", () => {
    const form = { folder: "", category: "", queueId: "" };
    expect(addLinksRequest(1, urls, form, true, "overwrite").duplicateAction).toBe("overwrite");
    expect("duplicateAction" in addLinksRequest(1, urls, form, true)).toBe(false);
  });
});

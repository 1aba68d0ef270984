import { describe, expect, it } from "vitest";
import { FREE_SPACE_MARGIN, duplicateChoices, folderProblemText, preselectedChoice, spaceShortfall } from "./fileInfo";

describe("the notice about what is already there", () => {
  it.each([
    ["nothing the same", { duplicateOf: null, fileExists: false }, true, []],
    ["a listed address", { duplicateOf: 4, fileExists: false }, true, ["rename", "resume"]],
    ["the first download has id 0", { duplicateOf: 0 }, true, ["rename", "resume"]],
    ["a file of that name", { duplicateOf: null, fileExists: true }, true, ["rename", "overwrite"]],
    ["both", { duplicateOf: 4, fileExists: true }, true, ["rename", "overwrite", "resume"]],
    ["a file, but the user changed name or folder", { fileExists: true }, false, []],
    ["a listed address after such a change", { duplicateOf: 4, fileExists: true }, false, ["rename", "resume"]],
  ])("%s", (_, found, sameTarget, choices) => {
    expect(duplicateChoices(found, sameTarget)).toEqual(choices);
  });

  it.each([
    [["rename", "overwrite"], "ask", "rename"],
    [["rename", "overwrite"], "overwrite", "overwrite"],
    [["rename", "resume"], "overwrite", "rename"],
    [["rename", "resume"], "resume", "resume"],
    [["rename", "resume"], undefined, "rename"],
  ] as const)("choices %j with the setting %s preselect %s", (choices, setting, chosen) => {
    expect(preselectedChoice(choices, setting)).toBe(chosen);
  });
});

describe("a folder's problem", () => {
  it.each([
    [null, null],
    [{ problem: null }, null],
    [{ problem: "relative" }, "Type the folder's full path."],
    [{ problem: "notFolder" }, "A file stands where this folder should be."],
    [{ problem: "notWritable", error: "Permission denied" }, "Zorv cannot save files in this folder."],
    [{ problem: "somethingNew" }, "Zorv cannot save files in this folder."],
  ] as const)("%j reads %s", (check, text) => {
    expect(folderProblemText(check as never)).toBe(text);
  });
});

describe("the warning before Start about disk space", () => {
  const MB = 1024 * 1024;
  it.each([
    ["room for the file and the margin", 2 * MB, 2 * MB + FREE_SPACE_MARGIN, false],
    ["one byte short of the margin", 2 * MB, 2 * MB + FREE_SPACE_MARGIN - 1, true],
    ["as much free as the file needs", 1.2 * MB, 2 * MB, true],
    ["less free than the file", 100 * MB, 2 * MB, true],
    ["size unknown", null, 0, false],
    ["free space unknown", 2 * MB, null, false],
  ] as const)("%s", (_, size, freeBytes, warned) => {
    const short = spaceShortfall(size, { problem: null, error: null, freeBytes });
    expect(short !== null).toBe(warned);
    if (short) expect(short).toEqual({ needed: size, margin: FREE_SPACE_MARGIN, free: freeBytes });
  });

  it("leaves a folder with a problem to that problem's notice", () => {
    expect(spaceShortfall(100 * MB, { problem: "notWritable", error: null, freeBytes: 0 })).toBeNull();
  });
});

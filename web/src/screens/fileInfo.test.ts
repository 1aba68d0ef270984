import { describe, expect, it } from "vitest";
import { duplicateChoices, folderProblemText, preselectedChoice } from "./fileInfo";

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

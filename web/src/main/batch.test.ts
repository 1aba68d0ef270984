import { expect, it } from "vitest";
import { paddingExample, rangeField, wildcardError } from "./batch";

it.each([
  ["https://h/img_*.jpg", null],
  ["https://h/img.jpg", "Put a * where the number or letter goes."],
  ["https://h/*/img_*.jpg", "Use only one * wildcard."],
])("wildcardError(%j)", (pattern, error) => expect(wildcardError(pattern)).toBe(error));

it.each([
  ["12a3", "numbers", "123"],
  ["", "numbers", ""],
  ["abc", "letters", "c"],
  ["", "letters", ""],
] as const)("rangeField(%j, %s) = %j", (text, mode, kept) => expect(rangeField(text, mode)).toBe(kept));

it.each([
  [0, "no padding"],
  [1, "e.g. 1"],
  [3, "e.g. 001"],
])("paddingExample(%s)", (width, text) => expect(paddingExample(width)).toBe(text));

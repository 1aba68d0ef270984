import { describe, expect, it } from "vitest";
import { blurValue, typedValue } from "./numberBox";

const MIN = 1;
const MAX = 10_000_000;

describe("while typing", () => {
  it.each([
    ["", 5, null],
    ["abc", 5, null],
    ["5", 5, null],
    ["7", 5, 7],
    ["0", 5, null],
    ["-3", 5, null],
    ["99999999", 5, MAX],
    ["99999999", MAX, null],
    ["2.5", 5, 2.5],
  ])("%j over %s reports %s", (text, value, out) => expect(typedValue(text, value, MIN, MAX)).toBe(out));
});

describe("on leaving the box", () => {
  it.each([
    ["0", 5, MIN],
    ["-3", 5, MIN],
    ["0", MIN, null],
    ["", 5, null],
    ["x", 5, null],
    ["12", 5, 12],
    ["12", 12, null],
  ])("%j over %s reports %s", (text, value, out) => expect(blurValue(text, value, MIN, MAX)).toBe(out));
});

// The connection timeout's field (5 to 600 seconds), as the user meets it.
describe("a field from 5 to 600", () => {
  it.each([
    ["3", "typing", null],
    ["3", "leaving", 5],
    ["5000", "typing", 600],
    ["abc", "leaving", null],
    ["", "leaving", null],
  ])("%j while %s reports %s over 30", (text, when, out) =>
    expect(when === "typing" ? typedValue(text, 30, 5, 600) : blurValue(text, 30, 5, 600)).toBe(out),
  );
});

import { expect, it } from "vitest";
import { parseRoute } from "./route";

it.each([
  ["", { kind: "main" }],
  ["#", { kind: "main" }],
  ["#/", { kind: "main" }],
  ["#/progress/5?x", { kind: "progress", id: 5 }],
  ["#complete/12", { kind: "complete", id: 12 }],
  ["#//fileinfo//7", { kind: "fileinfo", id: 7 }],
  ["#/selftest", { kind: "selftest" }],
  ["#/links/abc", { kind: "unknown", hash: "#/links/abc" }],
  ["#/player", { kind: "unknown", hash: "#/player" }],
  ["#/elsewhere/1", { kind: "unknown", hash: "#/elsewhere/1" }],
])("parseRoute(%j)", (hash, route) => expect(parseRoute(hash)).toEqual(route));

import { expect, it } from "vitest";
import { dropBody } from "./drop";

it("lays out the JSON length, the file list and the contents in order", () => {
  const body = dropBody([
    { name: "a.txt", bytes: new TextEncoder().encode("http://a") },
    { name: "ü.html", bytes: new Uint8Array([1, 2, 3]) },
  ]);
  const view = new DataView(body.buffer);
  const n = view.getUint32(0, true);
  const head = JSON.parse(new TextDecoder().decode(body.subarray(4, 4 + n)));
  expect(head).toEqual([
    { name: "a.txt", size: 8 },
    { name: "ü.html", size: 3 },
  ]);
  expect(new TextDecoder().decode(body.subarray(4 + n, 4 + n + 8))).toBe("http://a");
  expect([...body.subarray(4 + n + 8)]).toEqual([1, 2, 3]);
});

it("an empty list is a length and an empty JSON array", () => {
  const body = dropBody([]);
  expect(new DataView(body.buffer).getUint32(0, true)).toBe(2);
  expect(new TextDecoder().decode(body.subarray(4))).toBe("[]");
});

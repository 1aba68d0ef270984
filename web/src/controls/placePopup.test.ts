import { expect, it } from "vitest";
import { placePopup } from "./PopupHost";

// Window 800 x 600, menu 200 x 200.
it.each([
  ["room everywhere", 100, 100, { left: 100, top: 100 }],
  ["near the right edge moves left to stay 4 px inside", 700, 100, { left: 596, top: 100 }],
  ["10 px above the bottom opens upwards", 100, 590, { left: 100, top: 390 }],
  ["a point in the upper half opens downwards", 100, 150, { left: 100, top: 150 }],
  ["a window narrower than the menu keeps 2 px on the left", 10, 10, { left: 2, top: 10 }],
])("%s", (_what, x, y, pos) => {
  const winW = _what.startsWith("a window narrower") ? 150 : 800;
  expect(placePopup(x, y, 200, 200, winW, 600)).toEqual(pos);
});

it("a tall menu that cannot fit below or above starts 2 px from the top", () => {
  expect(placePopup(10, 300, 100, 500, 800, 600)).toEqual({ left: 10, top: 2 });
});

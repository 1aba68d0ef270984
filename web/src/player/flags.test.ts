import { describe, expect, it } from "vitest";
import { FLAG_REGIONS, flagSvg } from "./flags";

describe("flags", () => {
  it("has a picture for each of the 73 regions, and none for others", () => {
    expect(FLAG_REGIONS.join(" ")).toBe(
      "AE AF AL AM AT AU AZ BA BD BE BG BR BY CA CH CN CZ DE DK EE EG ES ET FI FR GB GE GR HK HR HU ID IE IL IN IR IS IT JP KE KH KR KZ LA LK LT LV MK MM MN MX MY NL NO NP PH PK PL PT RO RS RU SA SE SI SK TH TR TW UA US VN ZA",
    );
    expect(flagSvg("XX")).toBeNull();
    expect(flagSvg("__proto__")).toBeNull();
    expect(flagSvg(null)).toBeNull();
    for (const region of FLAG_REGIONS) expect(flagSvg(region)).toMatch(/^<svg [^>]*>.*<\/svg>$/s);
  });
});

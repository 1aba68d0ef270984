// The page words each coded notice of the core with the arguments the core sends: a sentence
// whose {placeholder} the core does not fill would show the braces, and an argument the sentence
// leaves out would drop what the user needs to know.
import { describe, expect, it } from "vitest";
import { NOTICES } from "../lib/errors";
import { CORE_NOTICES } from "./commands";

const placeholders = (text: string) => [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();

describe("the page's notice sentences", () => {
  it("name exactly the core's codes", () => {
    expect(Object.keys(NOTICES).sort()).toEqual(Object.keys(CORE_NOTICES).sort());
  });

  it.each(Object.entries(CORE_NOTICES))("%s takes the arguments the core sends", (code, names) => {
    expect(placeholders(NOTICES[code as keyof typeof CORE_NOTICES])).toEqual([...names].sort());
  });
});

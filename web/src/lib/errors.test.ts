import { afterEach, describe, expect, it } from "vitest";
import type { ToastPayload } from "../types";
import { errorText, KNOWN_ERRORS, noticeText } from "./errors";
import { loadLanguage, setLanguage } from "./i18n";
import { toastWith } from "./testRecords";

afterEach(() => {
  setLanguage("en");
});

const cases: { name: string; notice: ToastPayload; expected: string }[] = [
  {
    name: "a known code is worded in the interface language with its arguments",
    notice: toastWith({
      code: "quotaReached",
      args: { mb: "500", hours: "24" },
      message: "Download quota reached (500 MB in 24 h): queues are paused",
    }),
    expected: "Download-Kontingent erreicht (500 MB in 24 h): Warteschlangen sind angehalten",
  },
  {
    name: "a code this page does not know keeps the core's sentence",
    notice: toastWith({ code: "somethingNew", args: { x: "1" }, message: "something new happened" }),
    expected: "something new happened",
  },
  {
    name: "a notice without a code keeps its sentence",
    notice: toastWith({ message: "cannot add http://a/: refused" }),
    expected: "cannot add http://a/: refused",
  },
  {
    name: "a name of the object's own prototype is no code",
    notice: toastWith({ code: "toString", message: "as sent" }),
    expected: "as sent",
  },
];

describe("noticeText", () => {
  it.each(cases)("$name", async ({ notice, expected }) => {
    setLanguage(await loadLanguage("de"));
    expect(noticeText(notice)).toBe(expected);
  });
});

describe("the core's fixed sentences in a command's failure", () => {
  it.each(["de", "es", "fr", "hi", "ja", "ne", "pt", "ru", "zh"])("are said in %s, never in English", async (code) => {
    setLanguage(await loadLanguage(code));
    expect(KNOWN_ERRORS.filter((sentence) => errorText(sentence) === sentence)).toEqual([]);
  });
  it("leave any other sentence as the core said it", async () => {
    setLanguage(await loadLanguage("de"));
    expect(errorText("disk full")).toBe("disk full");
  });
});

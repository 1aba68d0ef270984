import { afterAll, describe, expect, it } from "vitest";
import { loadLanguage, setLanguage } from "../lib/i18n";
import type { GrabberProject, GrabberState } from "../types";
import {
  customExtensions,
  FORM_START,
  formFromProject,
  isRunning,
  nextState,
  PRESETS,
  presetFor,
  projectFileName,
  projectFromForm,
  selectedLine,
  selectedUrls,
  type GrabberForm,
} from "./grabber";

const form = (patch: Partial<GrabberForm> = {}): GrabberForm => ({ ...FORM_START, ...patch });

const fullProject = (patch: Partial<GrabberProject> = {}): GrabberProject => ({
  startUrl: "https://example.com/gallery/",
  depth: 3,
  otherSitesDepth: 2,
  sameSiteOnly: false,
  includePatterns: ["*/photos/*"],
  excludePatterns: ["*logout*", "*?sort=*"],
  fileTypes: ["zip", "rar"],
  minSizeKb: 10,
  maxSizeKb: 5000,
  maxPages: 300,
  concurrency: 6,
  user: "anna",
  password: null,
  cookies: "sid=1",
  ...patch,
});

describe("the project built from the form", () => {
  it("sends the starting form as the documented project", () => {
    expect(projectFromForm(FORM_START)).toEqual({
      startUrl: "https://",
      depth: 1,
      otherSitesDepth: 0,
      sameSiteOnly: true,
      includePatterns: [],
      excludePatterns: ["*logout*", "*?sort=*"],
      fileTypes: ["jpg", "jpeg", "png", "gif", "webp", "bmp", "tif", "tiff", "svg", "avif", "heic"],
      minSizeKb: 0,
      maxSizeKb: 0,
      maxPages: 200,
      concurrency: 4,
      user: null,
      password: null,
      cookies: null,
    });
  });

  it("trims the address and cookies, keeps only filled pattern lines and sends other sites only when leaving the site", () => {
    const p = projectFromForm(
      form({
        startUrl: "  https://example.com/a  ",
        includeText: "\n  *.jpg\r\n\r\n\t*/big/*  \n\n",
        excludeText: "   \n",
        cookies: "  \n ",
        sameSiteOnly: true,
        otherSitesDepth: 4,
      }),
    );
    expect(p.startUrl).toBe("https://example.com/a");
    expect(p.includePatterns).toEqual(["*.jpg", "*/big/*"]);
    expect(p.excludePatterns).toEqual([]);
    expect(p.cookies).toBeNull();
    expect(p.otherSitesDepth).toBe(0);
    expect(projectFromForm(form({ sameSiteOnly: false, otherSitesDepth: 4, cookies: " a=b; c=d " }))).toMatchObject({
      otherSitesDepth: 4,
      cookies: "a=b; c=d",
    });
  });

  it("sends the login only while it is asked for, an empty user name as empty text", () => {
    const typed = { user: "anna", password: "secret" };
    expect(projectFromForm(form({ ...typed, needsLogin: false }))).toMatchObject({ user: null, password: null });
    expect(projectFromForm(form({ ...typed, needsLogin: true }))).toMatchObject(typed);
    expect(projectFromForm(form({ needsLogin: true, user: "", password: "" }))).toMatchObject({
      user: "",
      password: "",
    });
  });

  it.each([
    [".JPG, png,,  .Tar.Gz", ["jpg", "png", "tar.gz"]],
    ["  ", []],
    ["..hidden mp3\tOGG\nflac", [".hidden", "mp3", "ogg", "flac"]],
  ])("custom extensions %j give %j", (text, types) => {
    expect(customExtensions(text)).toEqual(types);
    expect(projectFromForm(form({ preset: "custom", customText: text })).fileTypes).toEqual(types);
  });

  it("sends every preset's list as a copy, and nothing for all files", () => {
    for (const p of PRESETS.filter((x) => x.key !== "custom")) {
      const sent = projectFromForm(form({ preset: p.key })).fileTypes;
      expect(sent).toEqual(p.extensions);
      sent.push("changed");
      expect(p.extensions).not.toContain("changed");
    }
    expect(projectFromForm(form({ preset: "all" })).fileTypes).toEqual([]);
  });
});

describe("the preset of a loaded list", () => {
  const pictures = PRESETS.find((p) => p.key === "pictures")!.extensions;
  it.each([
    ["the pictures in another order", [...pictures].reverse(), "pictures", null],
    ["an empty list", [], "all", null],
    ["the archives", ["xz", "bz2", "tgz", "gz", "tar", "7z", "rar", "zip"], "archives", null],
    ["a list equal to no preset, in its file order", ["png", "jpg"], "custom", "png jpg"],
    ["a preset with one more entry", [...pictures, "ico"], "custom", [...pictures, "ico"].join(" ")],
  ])("%s", (_, types, preset, customText) => {
    expect(presetFor(types)).toEqual({ preset, customText });
  });
});

describe("the form filled from a project", () => {
  it("takes every field, empties the password and keeps the custom text when a preset fits", () => {
    const current = form({ password: "typed before", customText: "mine" });
    const filled = formFromProject(fullProject({ password: "from the file" }), current);
    expect(filled).toEqual({
      startUrl: "https://example.com/gallery/",
      needsLogin: true,
      user: "anna",
      password: "",
      cookies: "sid=1",
      depth: 3,
      sameSiteOnly: false,
      otherSitesDepth: 2,
      maxPages: 300,
      concurrency: 6,
      includeText: "*/photos/*",
      excludeText: "*logout*\n*?sort=*",
      preset: "custom",
      customText: "zip rar",
      minSizeKb: 10,
      maxSizeKb: 5000,
    });
    expect(formFromProject(fullProject({ fileTypes: [] }), current)).toMatchObject({
      preset: "all",
      customText: "mine",
    });
  });

  it("reads the record's defaults as the dialog's starting values", () => {
    const filled = formFromProject({ startUrl: "" }, form({ needsLogin: true, user: "old" }));
    expect(filled).toMatchObject({
      startUrl: "https://",
      maxPages: 200,
      concurrency: 4,
      depth: 0,
      sameSiteOnly: false,
      needsLogin: false,
      user: "",
      cookies: "",
      includeText: "",
      excludeText: "",
      preset: "all",
    });
    expect(formFromProject(fullProject({ maxPages: 0, concurrency: 0, user: "" }), FORM_START)).toMatchObject({
      maxPages: 200,
      concurrency: 4,
      needsLogin: false,
    });
  });

  it.each([
    [
      "above every range",
      {
        maxPages: 4_294_967_295,
        concurrency: 1000,
        depth: 1000,
        otherSitesDepth: 1000,
        minSizeKb: 2 ** 53,
        maxSizeKb: 1e12,
      },
      {
        maxPages: 100_000,
        concurrency: 16,
        depth: 20,
        otherSitesDepth: 5,
        minSizeKb: 100_000_000,
        maxSizeKb: 100_000_000,
      },
    ],
    [
      "at the edges",
      { maxPages: 100_000, concurrency: 16, depth: 20, otherSitesDepth: 5, minSizeKb: 100_000_000, maxSizeKb: 0 },
      { maxPages: 100_000, concurrency: 16, depth: 20, otherSitesDepth: 5, minSizeKb: 100_000_000, maxSizeKb: 0 },
    ],
    [
      "the lowest allowed",
      { maxPages: 1, concurrency: 1, depth: 0, otherSitesDepth: 0 },
      { maxPages: 1, concurrency: 1, depth: 0, otherSitesDepth: 0 },
    ],
    [
      "below them, or not numbers",
      { maxPages: -5, concurrency: 2.7, depth: -1, otherSitesDepth: "3" as unknown as number, minSizeKb: Number.NaN },
      { maxPages: 1, concurrency: 2, depth: 0, otherSitesDepth: 0, minSizeKb: 0 },
    ],
  ])("brings numbers %s into the fields' ranges", (_, numbers, shown) => {
    expect(formFromProject(fullProject(numbers), FORM_START)).toMatchObject(shown);
  });

  it("round-trips through a project, all but the password", () => {
    const typed = form({
      startUrl: "http://files.example.org/",
      needsLogin: true,
      user: "bo",
      password: "pw",
      cookies: "k=v",
      depth: 5,
      sameSiteOnly: false,
      otherSitesDepth: 3,
      includeText: "*a*\n*b*",
      excludeText: "*c*",
      preset: "video",
      maxPages: 50,
      concurrency: 16,
      minSizeKb: 1,
      maxSizeKb: 2,
    });
    expect(formFromProject(projectFromForm(typed), FORM_START)).toEqual({ ...typed, password: "" });
  });
});

describe("the project file's proposed name", () => {
  it.each([
    ["https://Example.COM:8080/gallery/?x=1", "example.com.zorvgrab"],
    ["  http://[::1]/  ", "[::1].zorvgrab"],
    ["https://", "site.zorvgrab"],
    ["not an address", "site.zorvgrab"],
  ])("%j → %s", (url, name) => {
    expect(projectFileName(url)).toBe(name);
  });
});

describe("the run view", () => {
  const state = (id: number, running: boolean, files = 0): GrabberState => ({
    id,
    running,
    pagesExplored: 1,
    pagesQueued: 0,
    files: Array.from({ length: files }, (_, i) => ({
      url: `https://h/${i}.jpg`,
      fileName: `${i}.jpg`,
      ext: "jpg",
      size: null,
      pageUrl: "https://h/",
    })),
    errors: 0,
    currentUrl: null,
    done: !running,
  });

  it("takes states of the current run only, and an ended run stays ended", () => {
    const mine = state(7, true, 1);
    expect(nextState(null, mine, 7)).toBe(mine);
    expect(nextState(mine, state(6, true, 9), 7)).toBe(mine);
    expect(nextState(null, mine, null)).toBeNull();
    const ended = state(7, false, 2);
    expect(nextState(mine, ended, 7)).toBe(ended);
    expect(nextState(ended, state(7, true, 1), 7)).toBe(ended);
    const older = state(6, false, 3);
    expect(nextState(older, mine, 7)).toBe(mine);
  });

  it("counts a started run without a state as running", () => {
    expect(isRunning(null, null)).toBe(false);
    expect(isRunning(3, null)).toBe(true);
    expect(isRunning(3, state(3, false))).toBe(false);
  });

  it("hands over the ticked files in the order found", () => {
    const files = state(1, false, 5).files;
    expect(selectedUrls(files, new Set(["https://h/1.jpg", "https://h/3.jpg"]))).toEqual([
      "https://h/0.jpg",
      "https://h/2.jpg",
      "https://h/4.jpg",
    ]);
  });
});

describe("the found files' footer", () => {
  afterAll(() => setLanguage("en"));
  // The noun goes with the total in some languages and with the ticked files in others; a count
  // whose category differs from the other's shows the wrong one.
  it.each([
    ["en", 1, 183, "1 of 183 files selected"],
    ["en", 0, 1, "0 of 1 file selected"],
    ["fr", 1, 183, "1 fichier sur 183 sélectionné"],
    ["fr", 2, 2, "2 fichiers sur 2 sélectionnés"],
    ["de", 1, 183, "1 von 183 Dateien ausgewählt"],
    ["es", 1, 183, "1 de 183 archivos seleccionado"],
    ["ru", 5, 21, "Выбрано 5 из 21 файла"],
    ["ru", 1, 183, "Выбрано 1 из 183 файлов"],
    ["ja", 1, 183, "183 個中 1 個のファイルを選択"],
  ])("%s: %i of %i", async (language, ticked, total, said) => {
    setLanguage(language === "en" ? "en" : await loadLanguage(language));
    expect(selectedLine(ticked, total)).toBe(said);
  });
});

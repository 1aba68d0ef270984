import { describe, expect, it } from "vitest";
import { titleAndTag } from "./title";

describe("title and tag from a file name", () => {
  it.each([
    ["Some.Show.S01E02.1080p.WEB-DL.mkv", "Some Show", "S01E02"],
    ["Some_Show_s1-e102_720p.mp4", "Some Show", "S1E102"],
    ["Show.Name.3x07.HDTV.avi", "Show Name", "3X07"],
    ["Film.Name.2019.2160p.mkv", "Film Name", "2019"],
    ["Film.Name.1080p.x264.mkv", "Film Name", null],
    ["2019.Film.Name.mkv", "2019 Film Name", null],
    ["My Video (2).mp4", "My Video", null],
    ["holiday_clip.webm", "holiday clip", null],
    ["Archive.tar.gz", "Archive tar", null],
    ["Film.Name.(2019).mp4", "Film Name", "2019"],
  ])("%s → %s, %s", (name, title, tag) => {
    expect(titleAndTag(name)).toEqual({ title, tag });
  });
});

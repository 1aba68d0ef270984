// Browser steps of the player and ready-to-play windows against the mock core: a growing file
// that plays through its second address, seeking within what is there, the place kept across
// windows, a file that needs a remux the mock cannot run, the track panel, and the ready window.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";

// A run's output as the loopback server gives it: the next piece of a fragmented MP4 per request,
// then 416 once the run has ended. Made by ffmpeg (H.264 high profile and AAC, 8 s).
async function remuxServer() {
  const dir = mkdtempSync(join(tmpdir(), "zorv-remux-"));
  const file = join(dir, "run.mp4");
  execFileSync("ffmpeg", [
    "-v",
    "error",
    "-f",
    "lavfi",
    "-i",
    "testsrc=size=320x180:rate=25",
    "-f",
    "lavfi",
    "-i",
    "sine=frequency=440",
    "-t",
    "8",
    "-c:v",
    "libx264",
    "-profile:v",
    "high",
    "-level",
    "4.0",
    "-pix_fmt",
    "yuv420p",
    "-g",
    "25",
    "-c:a",
    "aac",
    "-movflags",
    "frag_keyframe+empty_moov+default_base_moof",
    "-f",
    "mp4",
    file,
  ]);
  const bytes = readFileSync(file);
  rmSync(dir, { recursive: true, force: true });
  const offsets = new Map();
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    const at = offsets.get(req.url) ?? 0;
    const headers = { "access-control-allow-origin": "*", "cache-control": "no-store" };
    if (at >= bytes.length) {
      res.writeHead(416, headers).end();
      return;
    }
    const piece = bytes.subarray(at, at + 65536);
    offsets.set(req.url, at + piece.length);
    res.writeHead(200, { ...headers, "content-type": "video/mp4" }).end(piece);
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return { base: `http://127.0.0.1:${server.address().port}/7/remux/`, requests, close: () => server.close() };
}

async function openPlayer(context, base, id, { status = {}, info = {}, storage = null, errors } = {}) {
  const w = await context.newPage();
  if (errors) w.on("pageerror", (e) => errors.push(String(e)));
  await w.setViewportSize({ width: 900, height: 540 });
  await w.addInitScript(
    ([s, i, stored]) => {
      window.__ZORV_MOCK__ = { tickMs: 100000, media: true };
      window.__zorvMockPlayStatus = s;
      window.__zorvMockPlayInfo = i;
      if (stored !== null && !sessionStorage.getItem("seeded")) {
        localStorage.setItem("zorv-player-positions", stored);
        sessionStorage.setItem("seeded", "1");
      }
    },
    [status, info, storage],
  );
  await w.goto(base + `#/player/${id}`);
  return w;
}

const calls = (w, command) =>
  w.evaluate((c) => window.__zorvMockCalls.filter((x) => x.command === c).map((x) => x.args), command);

export async function playerSteps({ context, base, step, expect, shots, errors }) {
  await step("player: a growing file plays through its second address, seeks stay within what is there", async () => {
    const w = await openPlayer(context, base, 40, { status: { canSeekAhead: false, ranges: [[0, 0.4]] }, errors });
    await w.waitForFunction(() => document.title === "Evening.Lecture.2024.wav");
    await w.locator(".pl-title", { hasText: "Evening Lecture" }).waitFor();
    await w.locator(".pl-tag", { hasText: "2024" }).waitFor();
    // The scheme address fails at once (as in WebKitGTK); the loopback one plays.
    await w.waitForFunction(() => document.querySelector(".player-window video")?.currentTime > 0.2, null, {
      timeout: 30000,
    });
    const src = await w.evaluate(() => document.querySelector(".player-window video")?.src);
    expect(src.startsWith("blob:"), `plays ${src}`);
    await w.locator(".pl-status-text", { hasText: "Downloading 40%" }).waitFor();
    await w.locator(".pl-cover-title", { hasText: "Evening Lecture" }).waitFor();
    // "5" asks for 45 s of 90; only 40 % is there and the download cannot read ahead: 35 s.
    await w.locator(".pl-stage").hover();
    await w.keyboard.press("5");
    await w.waitForFunction(() => Math.abs(document.querySelector(".player-window video")?.currentTime - 35) < 1.5);
    await w.keyboard.press("j");
    await w.locator(".pl-note", { hasText: "−10 s" }).waitFor();
    await w.keyboard.press("]");
    await w.locator(".pl-note", { hasText: "Speed 1.25×" }).waitFor();
    expect(
      (await w.evaluate(() => document.querySelector(".player-window video")?.playbackRate)) === 1.25,
      "speed 1.25",
    );
    await w.keyboard.press("m");
    await w.locator(".pl-note", { hasText: "Mute" }).waitFor();
    await w.keyboard.press("Space");
    await w.waitForFunction(() => document.querySelector(".player-window video")?.paused);
    await w.screenshot({ path: join(shots, "player-audio.png") });
    expect(
      !(await w.evaluate(() => performance.getEntriesByType("resource").some((e) => /\/hls-/.test(e.name)))),
      "no HLS library for a file",
    );
    await w.close();
  });

  await step("player: the place is kept when the window closes and offered the next time", async () => {
    const w = await openPlayer(context, base, 40, {
      status: { status: "completed", canSeekAhead: true, ranges: [[0, 1]] },
      errors,
    });
    await w.waitForFunction(() => document.querySelector(".player-window video")?.currentTime > 0.2, null, {
      timeout: 30000,
    });
    await w.locator(".pl-stage").hover();
    await w.keyboard.press("5");
    await w.waitForFunction(() => document.querySelector(".player-window video")?.currentTime >= 45);
    await w.evaluate(() => window.__zorvMockEmit("zorv-player-closing", null));
    await w.waitForFunction(() => document.querySelector(".player-window video")?.paused);
    const stored = JSON.parse(await w.evaluate(() => localStorage.getItem("zorv-player-positions")));
    expect(stored["Evening.Lecture.2024.wav"] >= 45, JSON.stringify(stored));
    await w.reload();
    await w.locator(".pl-resume", { hasText: `Continuing from 0:${stored["Evening.Lecture.2024.wav"]}` }).waitFor();
    await w.waitForFunction(
      (at) => Math.abs(document.querySelector(".player-window video")?.currentTime - at) < 2,
      stored["Evening.Lecture.2024.wav"],
    );
    await w.getByRole("button", { name: "Start over" }).click();
    await w.waitForFunction(() => document.querySelector(".player-window video")?.currentTime < 2);
    expect((await w.locator(".pl-resume").count()) === 0, "the notice goes with a seek");
    await w.close();
  });

  await step(
    "player: separate sound follows the muted picture; its place is taken up only once the download is complete",
    async () => {
      const stored = JSON.stringify({ "Evening.Lecture.2024.wav": 50 });
      const w = await openPlayer(context, base, 40, {
        info: { mode: "tracks" },
        status: { canSeekAhead: true },
        storage: stored,
        errors,
      });
      await w.waitForFunction(() => document.querySelector(".player-window audio")?.currentTime > 0.5, null, {
        timeout: 30000,
      });
      const state = await w.evaluate(() => {
        const v = document.querySelector(".player-window video");
        const a = document.querySelector(".player-window audio");
        return { muted: v.muted, video: v.currentTime, audio: a.currentTime, audioMuted: a.muted };
      });
      expect(state.muted && !state.audioMuted, JSON.stringify(state));
      expect(state.video < 10, `not resumed while downloading: ${JSON.stringify(state)}`);
      await w.locator(".pl-stage").hover();
      await w.keyboard.press("5");
      await w.waitForFunction(() => {
        const v = document.querySelector(".player-window video");
        const a = document.querySelector(".player-window audio");
        return v.currentTime > 44 && Math.abs(a.currentTime - v.currentTime) < 0.35;
      });
      await w.keyboard.press("Space");
      await w.waitForFunction(() => document.querySelector(".player-window audio")?.paused);
      await w.evaluate(() => {
        window.__zorvMockPlayStatus.status = "completed";
      });
      await w.close();
      const again = await openPlayer(context, base, 40, {
        info: { mode: "tracks" },
        status: { status: "completed" },
        storage: stored,
        errors,
      });
      await again.waitForFunction(
        () => Math.abs(document.querySelector(".player-window video")?.currentTime - 50) < 2,
        null,
        { timeout: 30000 },
      );
      await again.close();
    },
  );

  await step("player: a file that needs the remux without ffmpeg shows the card and offers other players", async () => {
    const w = await openPlayer(context, base, 41, { errors });
    await w.locator(".pl-card", { hasText: "Zorv's player can't play this format." }).waitFor();
    expect((await calls(w, "play_remux")).length === 1, "one remux asked");
    const [request] = await calls(w, "play_remux");
    expect(request.request.encodeVideo === true && request.request.encodeAudio === true, JSON.stringify(request));
    expect(JSON.stringify(request.request.subtitleStreams) === "[4,5,6]", JSON.stringify(request));
    await w.locator(".pl-tag", { hasText: "S01E02" }).waitFor();
    await w.locator(".pl-badge.pl-hdr", { hasText: "HDR10" }).waitFor();
    await w.locator(".pl-badge", { hasText: "5.1" }).waitFor();
    await w.getByRole("button", { name: "Open in another player" }).click();
    const more = w.getByRole("dialog", { name: "Playback options" });
    await more.getByRole("button", { name: "mpv" }).click();
    const played = await calls(w, "play_with");
    expect(played.length === 1 && played[0].id === 41 && played[0].appPath === "/usr/bin/mpv", JSON.stringify(played));
    await w.screenshot({ path: join(shots, "player-unplayable.png") });
    await w.keyboard.press("Escape");
    expect((await more.count()) === 0, "Escape closes the panel only");
    await w.getByRole("button", { name: "Audio & subtitles" }).click();
    const tracks = w.getByRole("dialog", { name: "Audio & subtitles" });
    const subs = tracks.locator(".pl-col-subs .pl-row-name");
    // English first (the interface language), then the rest by name; the picture track is disabled.
    expect(
      JSON.stringify(await subs.allTextContents()) ===
        JSON.stringify(["Off", "English", "English", "French", "Spanish"]),
      JSON.stringify(await subs.allTextContents()),
    );
    await tracks.locator(".pl-col-subs .pl-row", { hasText: "Latino" }).locator(".pl-flag svg").waitFor();
    await tracks.locator(".pl-col-subs .pl-row[disabled]", { hasText: "Pictures, can't be shown" }).waitFor();
    await tracks.locator(".pl-col-audio .pl-row", { hasText: "Commentary" }).waitFor();
    await w.screenshot({ path: join(shots, "player-tracks.png") });
    await tracks.locator(".pl-col-audio .pl-row", { hasText: "Deutsch" }).click();
    await w.locator(".pl-note", { hasText: "Audio: German" }).waitFor();
    await w.waitForFunction(() => window.__zorvMockSettings().ui?.playerAudioLanguage === "de", null, {
      timeout: 3000,
    });
    await w.close();
  });

  await step(
    "player: a remux run's output plays through the media source, with the chosen subtitles over it",
    async () => {
      const remux = await remuxServer();
      try {
        const w = await context.newPage();
        w.on("pageerror", (e) => errors.push(String(e)));
        await w.setViewportSize({ width: 900, height: 540 });
        await w.addInitScript((base) => {
          window.__ZORV_MOCK__ = { tickMs: 100000, media: true };
          window.__zorvMockRemuxBase = base;
          window.__zorvMockCues = [{ start: 0, end: 600, text: "Hello from the remux\nשלום" }];
        }, remux.base);
        await w.goto(base + "#/player/41");
        await w.waitForFunction(() => document.querySelector(".player-window video")?.currentTime > 1, null, {
          timeout: 30000,
        });
        expect(
          remux.requests.length > 1 && remux.requests.every((u) => u === "/7/remux/1"),
          JSON.stringify(remux.requests),
        );
        const [first] = await calls(w, "play_remux");
        expect(
          first.request.start === 0 && first.request.encodeVideo && first.request.encodeAudio,
          JSON.stringify(first),
        );
        await w.getByRole("button", { name: "Audio & subtitles" }).click();
        await w
          .getByRole("dialog", { name: "Audio & subtitles" })
          .locator(".pl-col-subs .pl-row", { hasText: "SDH" })
          .click();
        await w.locator(".pl-cue", { hasText: "Hello from the remux" }).waitFor();
        expect((await w.locator(".pl-cue > div").count()) === 2, "one line per line of the cue");
        const asked = await calls(w, "play_subtitles");
        expect(asked[0].run === 1 && asked[0].stream === 5 && asked[0].from === 0, JSON.stringify(asked));
        await w.waitForFunction(() => window.__zorvMockSettings().ui?.playerSubtitle?.sdh === true, null, {
          timeout: 3000,
        });
        await w.screenshot({ path: join(shots, "player-remux.png") });
        await w.close();
      } finally {
        remux.close();
      }
    },
  );

  await step("player: an address that loads nothing is left after 20 s once 32 MiB are there", async () => {
    // A loopback server that takes the request and never answers it.
    const held = [];
    const silent = createServer((req, res) => held.push(res));
    await new Promise((ok) => silent.listen(0, "127.0.0.1", ok));
    const hang = `http://127.0.0.1:${silent.address().port}/t/41/file/x`;
    try {
      const w = await context.newPage();
      await w.clock.install();
      await w.addInitScript((url) => {
        window.__ZORV_MOCK__ = { tickMs: 100000, media: true };
        window.__zorvMockPlayInfo = { name: "clip.webm", video: [url, "zazidode://localhost/41/file/x"] };
        window.__zorvMockPlayStatus = { status: "downloading", downloaded: 40 << 20, size: 100 << 20 };
        window.__zorvMockPlayProbe = { video: null };
      }, hang);
      await w.goto(base + "#/player/41");
      await w.waitForFunction(() => window.__zorvMockCalls.some((c) => c.command === "play_probe"));
      for (let i = 0; i < 100 && held.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
      expect(held.length > 0, "the silent address was asked");
      await w.clock.runFor(18_000);
      expect((await calls(w, "play_remux")).length === 0, "still patient after 18 s");
      await w.clock.runFor(4_000);
      // The scheme address after it fails at once; the probed file then goes to the remux.
      await w.locator(".pl-card", { hasText: "Zorv's player can't play this format." }).waitFor();
      expect((await calls(w, "play_remux")).length === 1, "remux asked once");
      await w.close();
    } finally {
      for (const res of held) res.destroy();
      silent.close();
    }
  });

  await step("player: a stream that is not ready yet says so, then that it plays only when finished", async () => {
    const w = await openPlayer(context, base, 42, { errors });
    await w.locator(".pl-card", { hasText: "Preparing…" }).waitFor();
    await w.evaluate(() => {
      window.__zorvMockPlayInfo.mode = "unavailable";
    });
    await w.locator(".pl-card", { hasText: "This video can be played when the download has finished." }).waitFor();
    await w.getByRole("button", { name: "Playback options" }).click();
    expect(await w.getByRole("button", { name: "VLC" }).isDisabled(), "no outside player while unavailable");
    await w.close();
  });

  await step(
    "player: a stream loads the HLS library only then, and a playlist nobody serves ends on the card",
    async () => {
      const requested = [];
      const info = {
        mode: "stream",
        video: ["zazidode://localhost/42/hls/master.m3u8", "http://127.0.0.1:9/t/42/hls/master.m3u8"],
        external: "http://127.0.0.1:9/t/42/hls/master.m3u8",
      };
      const w = await context.newPage();
      w.on("request", (r) => requested.push(r.url()));
      await w.addInitScript((i) => {
        window.__ZORV_MOCK__ = { tickMs: 100000, media: true };
        window.__zorvMockPlayInfo = i;
      }, info);
      await w.goto(base + "#/player/40");
      await w.locator(".pl-card", { hasText: "Zorv's player can't play this format." }).waitFor({ timeout: 20000 });
      expect(
        requested.some((u) => /\/assets\/hls-[^/]*\.js$/.test(u)),
        "the HLS library was fetched",
      );
      expect(
        requested.some((u) => u.startsWith("http://127.0.0.1:9/")),
        "the second address was tried",
      );
      expect((await calls(w, "play_remux")).length === 0, "a stream is never remuxed");
      await w.close();
    },
  );

  await step("player: the ready window plays the download or closes", async () => {
    const w = await context.newPage();
    await w.setViewportSize({ width: 480, height: 120 });
    await w.addInitScript(() => {
      window.__ZORV_MOCK__ = { tickMs: 100000, media: true };
    });
    await w.goto(base + "#/playready/40");
    await w.locator(".pr-name", { hasText: "Evening.Lecture.2024.wav" }).waitFor();
    await w.waitForFunction(() => document.activeElement?.textContent === "Play");
    await w.screenshot({ path: join(shots, "playready.png") });
    await w.getByRole("button", { name: "Play" }).click();
    expect(JSON.stringify(await calls(w, "play_download")) === '[{"id":40}]', "play_download with the id");
    await w.getByRole("button", { name: "Not now" }).click();
    expect((await calls(w, "close_window")).length === 1, "Not now closes the window");
    await w.goto(base + "#/playready/77");
    await w.locator(".toast", { hasText: "This download is no longer in the list: no such download" }).waitFor();
    expect(await w.getByRole("button", { name: "Play" }).isDisabled(), "Play waits for the download");
    await w.close();
  });
}

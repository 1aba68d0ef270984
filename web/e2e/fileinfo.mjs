// Browser steps of the file-information window against the mock core: what it says about an
// address or file that is already there, a post's photos, and a folder it cannot save in.
import { join } from "node:path";
import { deflateSync } from "node:zlib";

// A file-information window whose probe answer carries `probe` over the mock's default answer.
async function openFileInfo(context, base, probe = {}, folders = {}, language = "en") {
  const w = await context.newPage();
  await w.setViewportSize({ width: 560, height: 520 });
  await w.addInitScript(
    ([p, f]) => {
      window.__zorvMockProbe = p;
      window.__zorvMockFolders = f;
    },
    [probe, folders],
  );
  await w.goto(base + "#/fileinfo/5");
  await w.locator(".fileinfo-window input").first().waitFor();
  await w.waitForFunction(() => document.querySelector(".fileinfo-window input")?.value === "archive.zip");
  if (language !== "en") {
    await w.evaluate(
      (code) => window.__zorvMockEmit("settings-changed", { ...window.__zorvMockSettings(), language: code }),
      language,
    );
    await w.waitForFunction((code) => document.documentElement.lang === code, language);
  }
  return w;
}

// A 160×90 picture in two colours, as a site's thumbnail would be served.
function thumbnailPng() {
  const width = 160;
  const height = 90;
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(body));
    return Buffer.concat([head, body, tail]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = [0];
    for (let x = 0; x < width; x++) row.push(...(x < width / 2 ? [40, 90, 200] : [230, 120, 40]));
    rows.push(Buffer.from(row));
  }
  const signature = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
  return Buffer.concat([
    signature,
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const confirmed = (w) =>
  w.evaluate(() => window.__zorvMockCalls.filter((c) => c.command === "confirm_pending").map((c) => c.args));

export async function fileInfoSteps({ context, base, step, expect, shots }) {
  await step(
    "file information: an address or file already there is said, and the choice goes to confirm_pending",
    async () => {
      const dup = "This address is already in your download list.";
      const file = "A file named “archive.zip” already exists in this folder.";
      const cases = [
        {
          name: "both",
          probe: { duplicateOf: 2, fileExists: true },
          texts: [dup, file],
          offered: ["rename", "overwrite", "resume"],
          pick: "overwrite",
        },
        { name: "listed", probe: { duplicateOf: 2 }, texts: [dup], offered: ["rename", "resume"], pick: "resume" },
        {
          name: "on disk",
          probe: { fileExists: true },
          texts: [file],
          offered: ["rename", "overwrite"],
          pick: null,
          sent: "rename",
        },
        { name: "nothing", probe: {}, texts: [], offered: [], pick: null, sent: undefined },
      ];
      for (const c of cases) {
        const w = await openFileInfo(context, base, c.probe);
        if (c.texts.length) await w.getByText(c.texts[0]).waitFor();
        else await w.waitForFunction(() => window.__zorvMockCalls.some((x) => x.command === "probe_pending"));
        for (const text of [dup, file]) {
          expect((await w.getByText(text).count()) === (c.texts.includes(text) ? 1 : 0), `${c.name}: ${text}`);
        }
        const offered = await w.$$eval('input[name="duplicate"]', (rs) => rs.map((r) => r.value));
        expect(JSON.stringify(offered) === JSON.stringify(c.offered), `${c.name}: offered ${offered}`);
        if (offered.length)
          expect(
            (await w.locator('input[name="duplicate"]:checked').inputValue()) === "rename",
            `${c.name}: rename first`,
          );
        if (c.pick) await w.locator(`input[name="duplicate"][value="${c.pick}"]`).check();
        if (c.name === "both") await w.screenshot({ path: join(shots, "fileinfo-duplicate.png") });
        await w.getByRole("button", { name: "Start Download" }).click();
        await w.waitForFunction(() => window.__zorvMockCalls.some((x) => x.command === "confirm_pending"));
        const [sent] = await confirmed(w);
        expect(
          sent.req.duplicateAction === (c.pick ?? c.sent) && sent.req.startNow === true,
          `${c.name}: sent ${JSON.stringify(sent)}`,
        );
        await w.close();
      }
    },
  );

  await step("file information: the probe's error is said in each of the ten languages", async () => {
    // The core's English sentence and code, as a failed probe answers them.
    const failures = [
      {
        warning: "Connection refused (127.0.0.1 port 9)",
        warningCode: "connectionRefused",
        warningArgs: { host: "127.0.0.1", port: "9" },
        english: ["Connection refused"],
      },
      {
        warning: "HTTP 404 Not Found",
        warningCode: "httpStatus",
        warningArgs: { status: "404", reason: "Not Found" },
        english: ["Not Found"],
      },
      {
        warning: "the server did not answer within 30 seconds",
        warningCode: "noAnswer",
        warningArgs: { seconds: "30" },
        english: ["did not answer"],
      },
    ];
    for (const language of ["en", "de", "es", "fr", "hi", "ja", "ne", "pt", "ru", "zh"]) {
      for (const { english, ...probe } of failures) {
        const w = await openFileInfo(context, base, probe, {}, language);
        const hint = w.locator(".fileinfo-window .hint").first();
        await hint.waitFor();
        const text = (await hint.textContent()) ?? "";
        const page = await w.evaluate(() => document.body.innerText);
        if (language === "en") {
          expect(
            english.every((words) => text.includes(words)),
            `en: ${text}`,
          );
        } else {
          const left = english.filter((words) => page.includes(words));
          expect(left.length === 0, `${language}: the window still says "${left.join(", ")}": ${text}`);
          expect(text !== probe.warning, `${language}: the core's sentence as it came: ${text}`);
        }
        if (language === "de" && probe.warningCode === "connectionRefused")
          await w.screenshot({ path: join(shots, "fileinfo-error-de.png") });
        await w.close();
      }
    }
  });

  await step("file information: a renamed file drops the notice about the old name", async () => {
    const w = await openFileInfo(context, base, { fileExists: true });
    await w.getByText("A file named “archive.zip” already exists in this folder.").waitFor();
    await w.getByRole("textbox", { name: "File name" }).fill("other.zip");
    await w.locator('input[name="duplicate"]').first().waitFor({ state: "detached" });
    await w.getByRole("button", { name: "Download Later" }).click();
    await w.waitForFunction(() => window.__zorvMockCalls.some((x) => x.command === "confirm_pending"));
    const [sent] = await confirmed(w);
    // Later files it in the main queue, whose schedule starts it; the row shows the probed size
    // before it ever runs.
    expect(
      !("duplicateAction" in sent.req) &&
        sent.req.fileName === "other.zip" &&
        sent.req.startNow === false &&
        sent.req.queueId === "main",
      JSON.stringify(sent),
    );
    expect(sent.req.sizeHint === 5 * 1024 * 1024, `size hint ${JSON.stringify(sent)}`);
    await w.close();
  });

  await step("file information: Enter starts the download as the default button", async () => {
    const w = await openFileInfo(context, base);
    await w.waitForFunction(() => window.__zorvMockCalls.some((x) => x.command === "probe_pending"));
    await w.getByRole("textbox", { name: "File name" }).press("Enter");
    await w.waitForFunction(() => window.__zorvMockCalls.some((x) => x.command === "confirm_pending"));
    const [sent] = await confirmed(w);
    expect(sent.req.startNow === true && !("queueId" in sent.req), JSON.stringify(sent));
    await w.close();
  });

  await step("file information: a post's photos are added as one link list", async () => {
    const photos = ["https://pbs.example/a.jpg", "https://pbs.example/b.jpg", "https://pbs.example/c.jpg"];
    const one = await openFileInfo(context, base, { photos: photos.slice(0, 1) });
    await one.waitForFunction(() => window.__zorvMockCalls.some((x) => x.command === "probe_pending"));
    expect((await one.getByText(/This post has/).count()) === 0, "one photo needs no list");
    await one.close();

    const w = await openFileInfo(context, base, { photos });
    await w.getByText("This post has 3 photos.").waitFor();
    await w.screenshot({ path: join(shots, "fileinfo-photos.png") });
    await w.getByRole("button", { name: "Add all 3" }).click();
    await w.waitForFunction(() => window.__zorvMockCalls.some((x) => x.command === "cancel_pending"));
    const calls = await w.evaluate(() =>
      window.__zorvMockCalls.filter((c) =>
        ["new_pending_links", "cancel_pending", "confirm_pending"].includes(c.command),
      ),
    );
    expect(
      JSON.stringify(calls) ===
        JSON.stringify([
          { command: "new_pending_links", args: { urls: photos, source: "browser" } },
          { command: "cancel_pending", args: { id: 5 } },
        ]),
      JSON.stringify(calls),
    );
    await w.close();
  });

  await step("file information: a folder it cannot save in is named before anything is added", async () => {
    const folders = {
      "/home/user/Downloads/Compressed": { problem: "notWritable", error: "Permission denied" },
      "/srv/file.txt": { problem: "notFolder", error: null },
    };
    const w = await openFileInfo(context, base, {}, folders);
    const alert = w.getByRole("alert");
    await alert.getByText("Zorv cannot save files in this folder. (Permission denied)").waitFor();
    expect(await w.getByRole("button", { name: "Start Download" }).isDisabled(), "Start waits for a usable folder");
    expect(await w.getByRole("button", { name: "Download Later" }).isDisabled(), "so does Later");
    await w.screenshot({ path: join(shots, "fileinfo-folder.png") });
    const folder = w.getByRole("textbox", { name: "Folder" });
    await folder.fill("/srv/file.txt");
    await alert.getByText("A file stands where this folder should be.").waitFor();
    await folder.fill("/home/user/Downloads");
    await alert.waitFor({ state: "detached" });
    await w.getByRole("button", { name: "Start Download" }).click();
    await w.waitForFunction(() => window.__zorvMockCalls.some((x) => x.command === "confirm_pending"));
    const checked = await w.evaluate(() =>
      window.__zorvMockCalls.filter((c) => c.command === "check_folder").map((c) => c.args.path),
    );
    expect(checked.at(-1) === "/home/user/Downloads" && checked.includes("/srv/file.txt"), `checked ${checked}`);
    const [sent] = await confirmed(w);
    expect(sent.req.saveDir === "/home/user/Downloads", JSON.stringify(sent));
    await w.close();
  });

  await step("file information: a stream's quality and audio choices go to confirm_pending", async () => {
    const entry = (id, label, size) => ({
      id,
      label,
      width: null,
      height: null,
      bandwidth: null,
      codecs: null,
      ...(size ? { size } : {}),
    });
    const media = {
      kind: "hls",
      variants: [entry("0", "1080p", 734_003_200), entry("1", "480p")],
      audio: [entry("a0", "English"), entry("a1", "Deutsch")],
      duration: 600,
      encrypted: false,
      live: false,
    };
    const cases = [
      { name: "first entries", pick: null, sent: { mediaVariant: "0", mediaAudio: "a0", mediaAudioOnly: false } },
      {
        name: "another quality and audio",
        pick: ["1", "1"],
        sent: { mediaVariant: "1", mediaAudio: "a1", mediaAudioOnly: false },
      },
      {
        name: "audio only",
        pick: ["audioOnly", "1"],
        sent: { mediaVariant: null, mediaAudio: "a1", mediaAudioOnly: true },
      },
    ];
    for (const c of cases) {
      const w = await openFileInfo(context, base, { kind: "hls", media });
      const quality = w.getByRole("combobox", { name: "Quality" });
      await quality.waitFor();
      const texts = await quality.locator("option").allTextContents();
      expect(
        JSON.stringify(texts) === JSON.stringify(["1080p · ~700.00 MB", "480p", "Audio only (.m4a)"]),
        `${c.name}: offered ${texts}`,
      );
      if (c.name === "first entries") await w.screenshot({ path: join(shots, "fileinfo-stream.png") });
      if (c.pick) {
        await quality.selectOption(c.pick[0]);
        await w.getByRole("combobox", { name: "Audio" }).selectOption(c.pick[1]);
      }
      await w.getByRole("button", { name: "Start Download" }).click();
      await w.waitForFunction(() => window.__zorvMockCalls.some((x) => x.command === "confirm_pending"));
      const [sent] = await confirmed(w);
      const got = {
        kind: sent.req.kind,
        mediaVariant: sent.req.mediaVariant,
        mediaAudio: sent.req.mediaAudio,
        mediaAudioOnly: sent.req.mediaAudioOnly,
      };
      expect(
        JSON.stringify(got) === JSON.stringify({ kind: "hls", ...c.sent }),
        `${c.name}: sent ${JSON.stringify(sent.req)}`,
      );
      expect(!("sizeHint" in sent.req), `${c.name}: a stream sends no size hint`);
      await w.close();
    }

    // A playlist the probe could not read comes back as a plain file: the add classifies it itself.
    const plain = await openFileInfo(context, base, { kind: "http", warning: "streams cannot be read yet" });
    await plain.getByText("streams cannot be read yet").waitFor();
    expect((await plain.getByRole("combobox").count()) === 0, "a plain file offers no quality");
    await plain.getByRole("button", { name: "Start Download" }).click();
    await plain.waitForFunction(() => window.__zorvMockCalls.some((x) => x.command === "confirm_pending"));
    const [sent] = await confirmed(plain);
    expect(!("kind" in sent.req) && !("mediaVariant" in sent.req), `a plain file sent ${JSON.stringify(sent.req)}`);
    await plain.close();
  });

  await step("file information: an encrypted or live stream cannot be added", async () => {
    const media = { kind: "dash", variants: [], audio: [], duration: null, encrypted: true, live: true };
    const w = await openFileInfo(context, base, { kind: "dash", media }, {}, "de");
    await w.getByText("Verschlüsselter (DRM-)Stream – kann nicht gespeichert werden.").waitFor();
    await w.getByText("Livestream – kann noch nicht gespeichert werden.").waitFor();
    expect(await w.getByRole("button", { name: "Download starten" }).isDisabled(), "Start waits");
    expect(await w.getByRole("button", { name: "Später herunterladen" }).isDisabled(), "so does Later");
    await w.screenshot({ path: join(shots, "fileinfo-refused.png") });
    const missing = await w.evaluate(() => window.__zorvUntranslated());
    expect(missing.length === 0, `shown in English: ${JSON.stringify(missing)}`);
    await w.close();
  });

  await step("file information: in German every notice is translated", async () => {
    const w = await openFileInfo(
      context,
      base,
      { duplicateOf: 2, fileExists: true, photos: ["https://pbs.example/a.jpg", "https://pbs.example/b.jpg"] },
      { "/home/user/Downloads/Compressed": { problem: "notWritable", error: null } },
      "de",
    );
    await w.getByText("Dieser Beitrag hat 2 Fotos.").waitFor();
    await w.getByRole("alert").waitFor();
    await w.getByText("Diese Adresse steht bereits in Ihrer Download-Liste.").waitFor();
    await w.screenshot({ path: join(shots, "fileinfo-german.png") });
    const missing = await w.evaluate(() => window.__zorvUntranslated());
    expect(missing.length === 0, `shown in English: ${JSON.stringify(missing)}`);
    await w.close();
  });

  const siteEntry = (id, label, size) => ({
    id,
    label,
    width: null,
    height: null,
    bandwidth: null,
    codecs: null,
    ...(size ? { size } : {}),
  });
  const sitePage = (facts = {}) => ({
    kind: "site",
    variants: [siteEntry("137+140", "1080p", 52_428_800), siteEntry("18", "360p", 10_485_760)],
    audio: [siteEntry("140", "m4a 128k", 3_145_728)],
    duration: 754,
    encrypted: false,
    live: false,
    site: {
      title: "Night train",
      uploader: "Rail Films",
      thumbnail: "https://thumbs.example/night-train.png",
      site: "Vidsite",
      pageUrl: "https://vidsite.example/watch?v=1",
      needsFfmpeg: false,
      ...facts,
    },
  });

  await step("file information: a video page shows its facts and sends its kind and size hint", async () => {
    const thumbnails = [];
    await context.route("https://thumbs.example/**", (route) => {
      thumbnails.push(route.request().url());
      return route.fulfill({ status: 200, contentType: "image/png", body: thumbnailPng() });
    });
    const w = await openFileInfo(context, base, {
      kind: "site",
      media: sitePage({ needsFfmpeg: true }),
      fileName: "archive.zip",
    });
    await w.getByText("Rail Films").waitFor();
    const grid = await w.locator(".cw-grid").innerText();
    for (const text of ["Site\nVidsite", "Uploader\nRail Films", "Duration\n12 min 34 sec"])
      expect(grid.includes(text), `facts: ${grid}`);
    await w.waitForFunction(() => document.querySelector(".fi-thumbnail")?.naturalWidth === 160);
    expect((await w.locator(".fi-thumbnail").getAttribute("alt")) === "Night train", "the title names the picture");
    await w
      .getByText(
        "Higher qualities need ffmpeg to join their video and sound. Install it (sudo apt install ffmpeg) and open this window again.",
      )
      .waitFor();
    expect((await w.getByRole("button", { name: "Install yt-dlp" }).count()) === 0, "the tool is there");
    await w.screenshot({ path: join(shots, "fileinfo-site.png") });
    await w.getByRole("combobox", { name: "Quality" }).selectOption("1");
    await w.getByRole("button", { name: "Start Download" }).click();
    await w.waitForFunction(() => window.__zorvMockCalls.some((x) => x.command === "confirm_pending"));
    const [sent] = await confirmed(w);
    const got = {
      kind: sent.req.kind,
      mediaVariant: sent.req.mediaVariant,
      mediaAudioOnly: sent.req.mediaAudioOnly,
      sizeHint: sent.req.sizeHint,
    };
    expect(
      JSON.stringify(got) ===
        JSON.stringify({ kind: "site", mediaVariant: "18", mediaAudioOnly: false, sizeHint: 10_485_760 }),
      JSON.stringify(sent.req),
    );
    expect(thumbnails.length === 1, `thumbnail fetched ${thumbnails.length} times`);
    await w.close();

    // A picture the page may not load is not asked for at all.
    const plain = await openFileInfo(context, base, {
      kind: "site",
      media: sitePage({ thumbnail: "http://thumbs.example/a.png" }),
    });
    await plain.getByText("Rail Films").waitFor();
    expect((await plain.locator(".fi-thumbnail").count()) === 0, "an http thumbnail is left out");
    expect((await plain.getByText(/need ffmpeg/).count()) === 0, "no ffmpeg warning when the qualities need none");
    await plain.close();
    await context.unroute("https://thumbs.example/**");
  });

  await step("file information: a page that needs yt-dlp installs it and is read again", async () => {
    const w = await openFileInfo(context, base, { kind: "site", needsTool: "yt-dlp" }, {}, "de");
    const install = w.getByRole("button", { name: "yt-dlp installieren" });
    await install.waitFor();
    await w.getByText("Videos von Websites brauchen yt-dlp, das nicht installiert ist.").waitFor();
    expect((await w.getByRole("combobox").count()) === 0, "nothing to choose before the tool is there");
    await w.screenshot({ path: join(shots, "fileinfo-needs-tool.png") });
    // What the probe answers once the tool is installed.
    await w.evaluate(
      (media) => {
        window.__zorvMockProbe = { kind: "site", needsTool: null, media };
      },
      sitePage({ thumbnail: null }),
    );
    await install.click();
    await w.getByText(/yt-dlp wird installiert/).waitFor();
    expect(await w.getByRole("button", { name: "Download starten" }).isDisabled(), "Start waits for the install");
    await w.getByText("Rail Films").waitFor();
    await install.waitFor({ state: "detached" });
    const quality = await w.getByRole("combobox", { name: "Qualität" }).locator("option").allTextContents();
    expect(quality[0] === "1080p · ~50,00 MB", `offered ${quality}`);
    const calls = await w.evaluate(() =>
      window.__zorvMockCalls.filter((c) => ["install_tool", "probe_pending"].includes(c.command)).map((c) => c.command),
    );
    // The window reads the address once more after the install (a change of language reads it again too).
    const after = calls.slice(calls.indexOf("install_tool"));
    expect(JSON.stringify(after) === JSON.stringify(["install_tool", "probe_pending"]), JSON.stringify(calls));
    await w.screenshot({ path: join(shots, "fileinfo-installed.png") });
    const missing = await w.evaluate(() => window.__zorvUntranslated());
    expect(missing.length === 0, `shown in English: ${JSON.stringify(missing)}`);
    await w.close();
  });
}

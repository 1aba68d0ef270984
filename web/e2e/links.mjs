// The link-list window against the mock core, which shows its sample list for any id (or the lists
// a step gives in __ZORV_MOCK__.pendingLinks) and records every call the page makes.
import { join } from "node:path";

async function openLinks(context, base, errors, id, mock = {}) {
  const w = await context.newPage();
  await w.setViewportSize({ width: 780, height: 540 });
  w.on("pageerror", (e) => errors.push(String(e)));
  w.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  await w.addInitScript((given) => {
    window.__ZORV_MOCK__ = given;
  }, mock);
  await w.goto(`${base}#/links/${id}`);
  return w;
}

const lastCall = async (w, command) =>
  (await w.evaluate(() => window.__zorvMockCalls.map((c) => ({ ...c })))).filter((c) => c.command === command).pop();

export async function linksSteps({ context, base, step, expect, shots, errors }) {
  const rows = (w) => w.locator(".links-row");
  const count = (w) => w.locator(".links-count").textContent();

  await step("link list: ticks, the type filter and Later hand the chosen links to the core", async () => {
    const w = await openLinks(context, base, errors, 7);
    await rows(w).first().waitFor();
    expect((await w.title()) === "Download Links", `title ${await w.title()}`);
    // A page's link without an extension may be one of its pages: listed, not ticked.
    expect(
      (await rows(w).count()) === 8 && (await count(w)) === "7 of 8 selected",
      `${await rows(w).count()} rows, ${await count(w)}`,
    );
    await w.getByText("Links from a web page").waitFor();
    await w.screenshot({ path: join(shots, "links.png") });

    // Ticking all, then clearing all, then a click and a shift-click tick the first four.
    await w.getByRole("checkbox", { name: "Select all" }).check();
    expect((await count(w)) === "8 of 8 selected", await count(w));
    await w.getByRole("checkbox", { name: "Select all" }).uncheck();
    expect((await count(w)) === "0 of 8 selected", await count(w));
    expect(await w.getByRole("button", { name: "Download", exact: true }).isDisabled(), "nothing to download");
    await rows(w).nth(0).click();
    await rows(w)
      .nth(3)
      .click({ modifiers: ["Shift"] });
    expect((await count(w)) === "4 of 8 selected", await count(w));
    // The keyboard moves down from the last row clicked and Space ticks.
    await w.keyboard.press("ArrowDown");
    await w.keyboard.press("Space");
    expect((await count(w)) === "5 of 8 selected", await count(w));

    await w.getByRole("combobox", { name: "Type:" }).selectOption("jpg");
    expect(
      (await rows(w).count()) === 3 && (await count(w)) === "3 of 3 selected",
      `${await rows(w).count()} rows, ${await count(w)}`,
    );
    await rows(w).filter({ hasText: "photo-02.jpg" }).click();
    expect((await count(w)) === "2 of 3 selected", await count(w));
    await w.getByRole("textbox", { name: "Folder" }).fill("  /tmp/pics  ");
    await w.getByRole("combobox", { name: "Category:" }).selectOption({ label: "Documents" });
    await w.getByRole("combobox", { name: "Queue:" }).selectOption({ label: "Main download queue" });
    await w.screenshot({ path: join(shots, "links-filtered.png") });
    await w.getByRole("button", { name: "Later" }).click();
    await w.waitForFunction(() => window.__zorvMockCalls.some((c) => c.command === "close_window"));
    const added = await lastCall(w, "add_links");
    const want = {
      pendingId: 7,
      urls: ["https://example.com/gallery/photo-01.jpg", "https://example.com/gallery/photo-03.jpg"],
      saveDir: "/tmp/pics",
      category: "documents",
      queueId: "main",
      startNow: false,
    };
    expect(JSON.stringify(added?.args.req) === JSON.stringify(want), `add_links ${JSON.stringify(added?.args)}`);
    await w.close();
  });

  await step("link list: the sizes the list did not know are asked of the server, once each", async () => {
    const w = await openLinks(context, base, errors, 8);
    const size = (name) => w.locator(".links-row", { hasText: name }).locator(".links-size");
    await w.waitForFunction(() =>
      [...document.querySelectorAll(".links-row")].some((r) => r.textContent.includes("2.00 MB")),
    );
    expect((await size("guide.pdf").textContent()) === "2.00 MB", `guide: ${await size("guide.pdf").textContent()}`);
    expect(
      (await size("trailer.mp4").textContent()) === "300.00 MB",
      `trailer: ${await size("trailer.mp4").textContent()}`,
    );
    // A size the list knew is not asked again; one the server does not say stays empty.
    expect((await size("album.zip").textContent()) === "45.98 MB", `album: ${await size("album.zip").textContent()}`);
    expect((await size("download?id=7").textContent()) === "", `page: ${await size("download?id=7").textContent()}`);
    const asked = (
      await w.evaluate(() => window.__zorvMockCalls.filter((c) => c.command === "probe_url").map((c) => c.args.req.url))
    ).sort();
    expect(
      JSON.stringify(asked) ===
        JSON.stringify([
          "https://cdn.example.net/video/trailer.mp4",
          "https://example.com/docs/guide.pdf",
          "https://example.com/download?id=7",
        ]),
      `asked ${JSON.stringify(asked)}`,
    );
    await w.screenshot({ path: join(shots, "links-sizes.png") });
    await w.close();
  });

  await step("link list: a refusal keeps the window, Download starts the links afterwards", async () => {
    const w = await openLinks(context, base, errors, 8, { fail: { add_links: "Zorv is paused: work is in progress" } });
    await rows(w).first().waitFor();
    await w.getByRole("button", { name: "Download", exact: true }).click();
    await w.locator(".toast.error", { hasText: "Zorv is paused" }).waitFor();
    expect(!(await lastCall(w, "close_window")), "the window stays open");
    await w.evaluate(() => window.__zorvMockFail("add_links", null));
    await w.getByRole("button", { name: "Download", exact: true }).click();
    await w.waitForFunction(() => window.__zorvMockCalls.some((c) => c.command === "close_window"));
    const added = await lastCall(w, "add_links");
    expect(
      added.args.req.urls.length === 7 && added.args.req.startNow === true && added.args.req.saveDir === null,
      JSON.stringify(added.args),
    );
    expect(added.args.req.category === null && added.args.req.queueId === null, JSON.stringify(added.args));
    await w.close();
  });

  await step("link list: an expired list says so in German, Escape cancels and closes", async () => {
    const w = await openLinks(context, base, errors, 9, { pendingLinks: { 9: null } });
    const alert = w.getByRole("alert");
    await alert.getByText("this link list has expired").waitFor();
    await w.evaluate(() =>
      window.__zorvMockEmit("settings-changed", { ...window.__zorvMockSettings(), language: "de" }),
    );
    await alert.getByText("Diese Linkliste ist abgelaufen").waitFor();
    expect(await w.getByRole("button", { name: "Herunterladen" }).isDisabled(), "nothing to download");
    await w.screenshot({ path: join(shots, "links-expired-german.png") });
    const missing = await w.evaluate(() => window.__zorvUntranslated());
    expect(missing.length === 0, `shown in English: ${JSON.stringify(missing)}`);
    await w.keyboard.press("Escape");
    await w.waitForFunction(() => window.__zorvMockCalls.some((c) => c.command === "close_window"));
    expect((await lastCall(w, "cancel_pending_links"))?.args.id === 9, "cancel_pending_links for list 9");
    await w.close();
  });

  await step(
    "link list: links already there are asked about once, and the setting answers without asking",
    async () => {
      // The list's first link is a download already; two names are on disk.
      const listed = "https://example.com/gallery/photo-01.jpg";
      const mock = { filesOnDisk: ["album.zip", "extras.zip"], listed: [listed] };
      const w = await openLinks(context, base, errors, 11, mock);
      await rows(w).first().waitFor();
      // The Size column shows what the list knows at once (the rest is asked of the server).
      const sizes = await w.locator(".links-row .links-size").allTextContents();
      expect(sizes.filter((s) => s === "716.80 KB" || s === "45.98 MB").length === 5, `sizes ${JSON.stringify(sizes)}`);
      await w.getByRole("button", { name: "Download", exact: true }).click();
      const question = w.getByRole("alertdialog");
      await question.waitFor();
      const said = await question.textContent();
      expect(
        /3 of the 7 links are already there/.test(said) &&
          /1 address is already/.test(said) &&
          /2 files already exist/.test(said),
        said,
      );
      expect(
        await question.getByRole("button", { name: "Skip them" }).evaluate((b) => b === document.activeElement),
        "the first answer has the focus",
      );
      await w.screenshot({ path: join(shots, "links-duplicates.png") });
      expect(!(await lastCall(w, "add_links")), "nothing is added before the answer");
      await question.getByRole("button", { name: "Skip them" }).click();
      await w.waitForFunction(() => window.__zorvMockCalls.some((c) => c.command === "close_window"));
      const skipped = await lastCall(w, "add_links");
      expect(
        skipped.args.req.urls.length === 4 && !skipped.args.req.urls.includes(listed),
        JSON.stringify(skipped.args.req.urls),
      );
      await w.close();

      // With the setting on "overwrite", the window adds at once and says so to the core.
      const again = await openLinks(context, base, errors, 12, { ...mock, settings: { duplicateAction: "overwrite" } });
      await rows(again).first().waitFor();
      await again.getByRole("button", { name: "Download", exact: true }).click();
      await again.waitForFunction(() => window.__zorvMockCalls.some((c) => c.command === "add_links"));
      expect((await again.getByRole("alertdialog").count()) === 0, "no question");
      const replaced = await lastCall(again, "add_links");
      expect(
        replaced.args.req.urls.length === 7 && replaced.args.req.duplicateAction === "overwrite",
        JSON.stringify(replaced.args.req),
      );
      await again.close();
    },
  );
}

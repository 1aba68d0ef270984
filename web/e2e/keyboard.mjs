// The main window without a mouse: the menu bar from Alt and F10, and every dialog opened from
// the keyboard (or, for the few opened by something else, with the focus in the list), which must
// take the focus, close on Escape and give the focus back to what had it.

async function openPage(context, base, errors) {
  const w = await context.newPage();
  w.on("pageerror", (e) => errors.push(String(e)));
  w.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  w.on("dialog", (d) => void d.dismiss());
  await w.addInitScript(() => window.localStorage.removeItem("zorv.options.pane"));
  await w.goto(base);
  await w.locator(".row").first().waitFor();
  // The list is where a keyboard user starts; the first row is selected with the arrow key.
  await w.focus(".list-body");
  await w.keyboard.press("ArrowDown");
  return w;
}

// What has the focus: its role, its text and where it sits.
const focused = (w) =>
  w.evaluate(() => {
    const el = document.activeElement;
    return {
      role: el?.getAttribute("role") ?? el?.tagName.toLowerCase() ?? "",
      text: (el?.querySelector(".menu-label")?.textContent ?? el?.textContent ?? "").trim(),
      tag: el?.tagName.toLowerCase() ?? "",
      expanded: el?.getAttribute("aria-expanded") ?? null,
      inList: !!el?.closest(".list-body"),
      inMenu: !!el?.closest("[role=menu]"),
      dialog: el?.closest("[role=dialog]")?.getAttribute("aria-label") ?? null,
    };
  });

// Presses the keys that walk the menu bar to one item: Alt, Right to the menu, Down into it, then
// Down until the item has the focus.
async function menuItem(w, expect, menu, item) {
  await w.keyboard.press("F10");
  for (let i = 0; i < 6 && (await focused(w)).text !== menu; i++) await w.keyboard.press("ArrowRight");
  expect((await focused(w)).text === menu, `the ${menu} menu's title has the focus`);
  await w.keyboard.press("ArrowDown");
  for (let i = 0; i < 30 && (await focused(w)).text !== item; i++) await w.keyboard.press("ArrowDown");
  const f = await focused(w);
  expect(f.inMenu && f.text === item, `"${item}" has the focus, not ${JSON.stringify(f)}`);
  await w.keyboard.press("Enter");
}

export async function keyboardSteps({ context, base, step, expect, errors }) {
  await step("menu bar: F10 and Alt reach it, the arrows walk it, Escape backs out to the list", async () => {
    const w = await openPage(context, base, errors);
    expect((await w.getByRole("menubar").count()) === 1, "one menu bar");

    await w.keyboard.press("F10");
    let f = await focused(w);
    expect(f.role === "menuitem" && f.text === "Tasks" && f.expanded === "false", `F10: ${JSON.stringify(f)}`);
    await w.keyboard.press("ArrowLeft");
    expect((await focused(w)).text === "Help", "Left from the first title goes round to the last");
    await w.keyboard.press("ArrowDown");
    f = await focused(w);
    expect(f.inMenu && f.text === "Browser integration…", `Down opens Help on its first item: ${JSON.stringify(f)}`);
    expect(
      (await w.getByRole("menuitem", { name: "Help" }).getAttribute("aria-expanded")) === "true",
      "Help says it is open",
    );
    await w.keyboard.press("ArrowUp");
    expect((await focused(w)).text === "About Zorv", "Up from the first item goes round to the last");
    await w.keyboard.press("ArrowRight");
    f = await focused(w);
    expect(f.inMenu && f.text === "Add URL…", `Right in an open menu opens the next one: ${JSON.stringify(f)}`);
    await w.keyboard.press("Escape");
    f = await focused(w);
    expect(
      !f.inMenu && f.text === "Tasks" && f.expanded === "false",
      `Escape closes the menu onto its title: ${JSON.stringify(f)}`,
    );
    expect((await w.getByRole("menu").count()) === 0, "no menu is open");
    await w.keyboard.press("Escape");
    expect((await focused(w)).inList, "a second Escape gives the focus back to the list");

    // A tap of Alt enters and leaves; Alt held with another key is a shortcut, not a tap.
    await w.keyboard.press("Alt");
    expect((await focused(w)).text === "Tasks", "Alt enters the menu bar");
    await w.keyboard.press("Alt");
    expect((await focused(w)).inList, "Alt again goes back to the list");
    await w.keyboard.down("Alt");
    await w.keyboard.press("KeyX");
    await w.keyboard.up("Alt");
    expect((await focused(w)).inList, "Alt+X leaves the menu bar alone");

    // Submenus: Right opens one on its first item, Left closes it onto its item.
    await w.keyboard.press("F10");
    for (let i = 0; i < 3; i++) await w.keyboard.press("ArrowRight");
    expect((await focused(w)).text === "View", "the View title");
    await w.keyboard.press("Enter");
    for (let i = 0; i < 20 && (await focused(w)).text !== "Theme"; i++) await w.keyboard.press("ArrowDown");
    await w.keyboard.press("ArrowRight");
    f = await focused(w);
    expect(
      f.role === "menuitemradio" && (await w.getByRole("menu").count()) === 2,
      `Right opens the themes: ${JSON.stringify(f)}`,
    );
    const checked = await w.locator("[role=menu] [role=menu] [role=menuitemradio][aria-checked=true]").count();
    expect(checked === 1, `one theme is marked as chosen, ${checked} are`);
    await w.keyboard.press("ArrowLeft");
    f = await focused(w);
    expect(
      f.text.startsWith("Theme") && f.expanded === "false" && (await w.getByRole("menu").count()) === 1,
      `Left closes the themes: ${JSON.stringify(f)}`,
    );

    // Enter on an item runs it and gives the focus back to the list.
    for (let i = 0; i < 20 && (await focused(w)).text !== "Categories panel"; i++) await w.keyboard.press("ArrowUp");
    await w.keyboard.press("Enter");
    await w
      .locator(".sidepanel, .sidebar")
      .first()
      .waitFor({ state: "detached" })
      .catch(() => undefined);
    expect((await focused(w)).inList, "after an item, the focus is back in the list");
    expect((await w.getByRole("menu").count()) === 0, "the menu closed");
    await w.close();
  });

  // Each dialog: how to open it from the keyboard, and the dialog's name.
  const DIALOGS = [
    ["Add URL", (w) => w.keyboard.press("Control+KeyN")],
    ["Add batch download", (w, expect) => menuItem(w, expect, "Tasks", "Add batch download…")],
    ["Site Grabber", (w, expect) => menuItem(w, expect, "Tasks", "Site Grabber…")],
    ["Scheduler", (w, expect) => menuItem(w, expect, "Tasks", "Scheduler…")],
    ["Properties", (w, expect) => menuItem(w, expect, "File", "Properties…")],
    ["Export list", (w, expect) => menuItem(w, expect, "File", "Export list…")],
    ["Delete", (w) => w.keyboard.press("Delete")],
    ["Delete completed", (w, expect) => menuItem(w, expect, "Downloads", "Delete completed…")],
    ["Options", (w) => w.keyboard.press("Control+Comma")],
    ["Software update", (w, expect) => menuItem(w, expect, "Help", "Check for Updates…")],
    ["Feedback", (w, expect) => menuItem(w, expect, "Help", "Report a Bug or Suggest a Feature…")],
    ["About Zorv", (w, expect) => menuItem(w, expect, "Help", "About Zorv")],
    ["Leftover files", (w) => w.evaluate(() => window.__zorvOpenModal({ kind: "orphans" }))],
    ["ZIP preview", (w) => w.evaluate(() => window.__zorvOpenModal({ kind: "zipPreview", id: 1 }))],
    [
      "Browser extension",
      (w) => w.evaluate(() => window.__zorvOpenModal({ kind: "extensionPrompt", chrome: true, firefox: true })),
    ],
    [
      "When done",
      (w) =>
        w.evaluate(() =>
          window.__zorvMockEmit("when-done-countdown", {
            action: "exit",
            secondsLeft: 30,
            queueName: "Main download queue",
          }),
        ),
    ],
  ];

  await step("every dialog takes the focus, closes on Escape and gives the focus back", async () => {
    const w = await openPage(context, base, errors);
    for (const [what, open] of DIALOGS) {
      const before = await w.evaluate(() => window.__zorvMockCalls.length);
      await open(w, expect);
      const dialog = w.getByRole("dialog").last();
      await dialog.waitFor();
      // A dialog that loads its content first focuses itself, then its first field.
      await w
        .waitForFunction(
          () =>
            document.activeElement?.closest("[role=dialog]") &&
            document.activeElement.getAttribute("role") !== "dialog",
          null,
          { timeout: 3000 },
        )
        .catch(() => undefined);
      const f = await focused(w);
      expect(
        f.dialog !== null && ["input", "select", "textarea", "button"].includes(f.tag),
        `${what}: a field or button of the dialog has the focus, not ${JSON.stringify(f)}`,
      );
      await w.keyboard.press("Escape");
      await w
        .waitForFunction(() => document.querySelectorAll("[role=dialog]").length === 0, null, { timeout: 3000 })
        .catch(() => undefined);
      expect((await w.getByRole("dialog").count()) === 0, `${what}: Escape closes it`);
      await w
        .waitForFunction(() => !!document.activeElement?.closest(".list-body"), null, { timeout: 1000 })
        .catch(() => undefined);
      expect(
        (await focused(w)).inList,
        `${what}: the focus is back in the list, not ${JSON.stringify(await focused(w))}`,
      );
      const sent = (await w.evaluate(() => window.__zorvMockCalls.map((c) => c.command))).slice(before);
      const changing = sent.filter((c) => /^(delete|save|update|add|start|stop|quit|install|cancel_update)/.test(c));
      expect(
        changing.length === 0 || what === "When done",
        `${what}: Escape changes nothing, sent ${changing.join(", ")}`,
      );
    }
    await w.close();
  });

  await step("a dialog opened from a dialog gives the focus back to the first one", async () => {
    const w = await openPage(context, base, errors);
    await w.keyboard.press("Control+Comma");
    const options = w.getByRole("dialog").first();
    await options.waitFor();
    // The reset question is a dialog of its own over the options.
    const reset = options.getByRole("button", { name: "Reset…" });
    await reset.focus();
    await w.keyboard.press("Enter");
    await w.getByRole("dialog").nth(1).waitFor();
    expect(
      (await focused(w)).dialog === "Reset settings",
      `the question has the focus: ${JSON.stringify(await focused(w))}`,
    );
    await w.keyboard.press("Escape");
    await w.waitForFunction(() => document.querySelectorAll("[role=dialog]").length === 1);
    const f = await focused(w);
    expect(
      f.dialog !== null && f.text === "Reset…",
      `the focus is back on the button that asked: ${JSON.stringify(f)}`,
    );
    expect(
      !(await w.evaluate(() => window.__zorvMockCalls.some((c) => c.command === "reset_settings"))),
      "Escape resets nothing",
    );
    await w.keyboard.press("Escape");
    await w.waitForFunction(() => document.querySelectorAll("[role=dialog]").length === 0);
    expect((await focused(w)).inList, "and the options give it back to the list");
    await w.close();
  });
}

// Browser steps about how the page reads: button colours in every theme and state, and labels
// that fit in the languages with long words or other scripts.
import { join } from "node:path";

// Runs in the page: the WCAG contrast of an element's text against what is drawn behind it,
// with the backgrounds and opacities of the element and its ancestors laid over each other.
function measureContrast(element) {
  const parse = (text) => {
    const m = /rgba?\(([^)]+)\)/.exec(text);
    if (!m) throw new Error(`colour ${text} is not rgb()`);
    const [r, g, b, a = "1"] = m[1].split(/[\s,/]+/).filter(Boolean);
    return [Number(r), Number(g), Number(b), Number(a)];
  };
  const over = (top, below) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a)).concat(1);
  };
  const fade = (colour, opacity, below) => over([colour[0], colour[1], colour[2], opacity], below);
  // What lies behind an element: its ancestors' backgrounds, from the page down.
  const chain = [];
  for (let e = element.parentElement; e; e = e.parentElement) chain.unshift(e);
  let behind = [255, 255, 255, 1];
  for (const e of chain) {
    const style = getComputedStyle(e);
    const own = over(parse(style.backgroundColor), behind);
    behind = fade(own, Number(style.opacity), behind);
  }
  const style = getComputedStyle(element);
  const opacity = Number(style.opacity);
  const surface = over(parse(style.backgroundColor), behind);
  const text = over(parse(style.color), surface);
  const luminance = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const result = { text: ratio(fade(text, opacity, behind), fade(surface, opacity, behind)) };
  if (style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0) {
    result.ring = ratio(over(parse(style.outlineColor), behind), behind);
  }
  return result;
}

// Runs in the page: every piece of text in the main window (title bar, menus, toolbar, side panel,
// column titles, rows, status bar) that is cut off; a progress bar's own label is left out. Text may end in an ellipsis where the box
// asks for one; it may never lose its start, and never be cut without the ellipsis.
function clippedTexts() {
  const out = [];
  const areas = document.querySelectorAll(
    ".titlebar, .menubar, .toolbar, .sidepanel, .list-header, .list-body, .statusbar",
  );
  for (const area of areas) {
    const walker = document.createTreeWalker(area, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim();
      const owner = node.parentElement;
      if (
        !text ||
        !owner ||
        owner.closest(".measure, .progress, [aria-hidden='true']") ||
        !owner.getClientRects().length
      )
        continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      let box = range.getBoundingClientRect();
      for (let e = owner; e && e !== area.parentElement; e = e.parentElement) {
        const style = getComputedStyle(e);
        // Visible overflow clips nothing, and what a scrolling box hides can be scrolled to.
        if (style.overflowX === "visible" || style.overflowX === "auto" || style.overflowX === "scroll") continue;
        const edge = e.getBoundingClientRect();
        if (box.left < edge.left - 1) {
          out.push(`${text}: start cut by ${e.className}`);
          break;
        }
        if (box.right > edge.right + 1) {
          if (style.textOverflow !== "ellipsis") {
            out.push(`${text}: end cut by ${e.className}`);
            break;
          }
          // Shortened here with an ellipsis: what is drawn ends at this box.
          box = { left: box.left, right: edge.right };
        }
      }
      // A box that scrolls sideways hides the rest without saying so.
      if (
        owner.scrollWidth > owner.clientWidth + 1 &&
        getComputedStyle(owner).textOverflow !== "ellipsis" &&
        getComputedStyle(owner).overflowX !== "visible"
      ) {
        out.push(`${text}: scrolls in ${owner.className}`);
      }
    }
  }
  return out;
}

// Runs in the page: watches the page's size with an observer made after the page's own, so that
// its callback comes last in the frame where the size changes, and keeps what is cut there.
function installFrameProbe([width, height, source]) {
  const measureCut = new Function(`return (${source})();`);
  window.__zorvFrameProbe = new Promise((ok) => {
    const probe = new ResizeObserver(() => {
      if (window.innerWidth !== width || window.innerHeight !== height) return;
      probe.disconnect();
      ok(measureCut());
    });
    probe.observe(document.documentElement);
  });
}

export async function looksSteps({ context, base, step, expect, shots }) {
  await step("every button state reads clearly in every theme", async () => {
    const w = await context.newPage();
    await w.goto(base);
    await w.locator(".row").first().waitFor();
    await w.getByRole("button", { name: "Add URL" }).first().click();
    const dialog = w.getByRole("dialog", { name: "Add URL" });
    await dialog.waitFor();
    // The dialog's own OK and Cancel, and one of each kind that is switched off, on the same surface.
    await w.evaluate(() => {
      const row = document.createElement("div");
      row.className = "pw-buttons";
      for (const [kind, disabled] of [
        ["btn", false],
        ["btn primary", false],
        ["btn danger", false],
        ["btn", true],
        ["btn primary", true],
      ]) {
        const b = document.createElement("button");
        b.className = kind;
        b.disabled = disabled;
        b.textContent = `${kind} ${disabled ? "off" : "on"}`;
        b.dataset.look = b.textContent;
        row.append(b);
      }
      document.querySelector(".dialog-body").append(row);
    });
    const looks = ["btn on", "btn primary on", "btn danger on", "btn off", "btn primary off"];
    const failures = [];
    const themes = await w.evaluate(() => {
      const names = new Set();
      for (const sheet of document.styleSheets) {
        for (const rule of sheet.cssRules) {
          const m = /data-theme="([^"]+)"/.exec(rule.selectorText ?? "");
          if (m) names.add(m[1]);
        }
      }
      return [...names];
    });
    expect(themes.includes("light") && themes.includes("dark") && themes.length >= 2, `themes ${themes}`);
    for (const theme of themes) {
      await w.evaluate((name) => (document.documentElement.dataset.theme = name), theme);
      for (const look of looks) {
        const button = w.locator(`[data-look="${look}"]`);
        const off = look.endsWith("off");
        // Switched-off buttons are exempt from the text rule, but must still be legible.
        const least = off ? 3 : 4.5;
        const check = async (state) => {
          const got = await button.evaluate(measureContrast);
          if (got.text < least) failures.push(`${theme} ${look} ${state}: text ${got.text.toFixed(2)} < ${least}`);
          if (state === "focus" && !off && !(got.ring >= 3)) failures.push(`${theme} ${look} focus ring ${got.ring}`);
        };
        await w.mouse.move(0, 0);
        await check("normal");
        await button.hover({ force: true });
        await check("hover");
        await w.mouse.move(0, 0);
        if (!off) {
          await w.keyboard.press("Shift");
          await button.focus();
          await check("focus");
        }
      }
      if (theme === "light" || theme === "dark") {
        await dialog.getByRole("button", { name: "Cancel" }).hover();
        await w.screenshot({ path: join(shots, `buttons-${theme}.png`) });
      }
    }
    expect(failures.length === 0, failures.join("\n"));
    await w.close();
  });

  await step(
    "the main window in German, Japanese and Russian: no label is cut, numbers in the language's form",
    async () => {
      const failures = [];
      for (const code of ["de", "ja", "ru"]) {
        const w = await context.newPage();
        await w.goto(base);
        await w.locator(".row").first().waitFor();
        await w.evaluate(
          (c) => window.__zorvMockEmit("settings-changed", { ...window.__zorvMockSettings(), language: c }),
          code,
        );
        await w.waitForFunction((c) => document.documentElement.lang === c, code);
        // The default size on a 1280×800 screen (92 % of it), then the smallest the window can be made.
        for (const [width, height] of [
          [1178, 736],
          [760, 460],
        ]) {
          // Looked at in the very frame that first lays the page out at the new size, after the
          // page's own resize observers: what is cut there is painted, however briefly.
          await w.evaluate(installFrameProbe, [width, height, clippedTexts.toString()]);
          await w.setViewportSize({ width, height });
          for (const cut of await w.evaluate(() => window.__zorvFrameProbe))
            failures.push(`${code} ${width}×${height}: ${cut}`);
          await w.screenshot({ path: join(shots, `main-${code}-${width}.png`) });
          if (width === 1178) {
            const labels = await w.locator(".toolbar > .tool .tool-label").count();
            if (labels < 10) failures.push(`${code} ${width}: only ${labels} toolbar buttons keep their labels`);
          }
          // The status of each download stays in sight, whatever the size.
          const status = await w.locator('.hcell[data-col="status"]').boundingBox();
          if (!status || status.x + status.width > width)
            failures.push(`${code} ${width}: the Status column is off the window`);
        }
        const size = await w.locator('.row[data-id="2"] .col-size').innerText();
        const decimal = code === "ja" ? "." : ",";
        if (!size.includes(`50${decimal}00`)) failures.push(`${code}: size written ${size}`);
        await w.close();
      }
      expect(failures.length === 0, failures.join("\n"));
    },
  );

  await step("toolbar: at the default size every language keeps its labels, on one line or two", async () => {
    const failures = [];
    const w = await context.newPage();
    await w.setViewportSize({ width: 1178, height: 736 });
    await w.goto(base);
    await w.locator(".row").first().waitFor();
    for (const code of ["en", "hi", "ne", "es", "fr", "de", "pt", "ru", "zh", "ja"]) {
      await w.evaluate(
        (c) => window.__zorvMockEmit("settings-changed", { ...window.__zorvMockSettings(), language: c }),
        code,
      );
      await w.waitForFunction((c) => document.documentElement.lang === c, code);
      await w.waitForFunction(
        () =>
          document.querySelectorAll(".toolbar > .tool .tool-label").length > 1 ||
          document.querySelector(".toolbar > .tool.compact"),
      );
      const labels = await w.locator(".toolbar > .tool .tool-label").count();
      if (labels < 12) failures.push(`${code}: only ${labels} of 12 toolbar buttons keep their labels`);
      // No label takes a third line ("Supprimer les terminés" breaks once, where it is best).
      const tall = await w.evaluate(() =>
        [...document.querySelectorAll(".toolbar > .tool .tool-label")]
          .map((label) => {
            const style = getComputedStyle(label);
            const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.2;
            return [label.textContent, Math.round(label.getBoundingClientRect().height / line)];
          })
          .filter(([, lines]) => lines > 2),
      );
      for (const [text, lines] of tall) failures.push(`${code}: "${text}" takes ${lines} lines`);
      await w.screenshot({
        path: join(shots, `main-toolbar-${code}.png`),
        clip: { x: 0, y: 0, width: 1178, height: 120 },
      });
    }
    await w.close();
    expect(failures.length === 0, failures.join("\n"));
  });
}

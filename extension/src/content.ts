// The extension's page script, in every frame of every page. It does three small things for the
// background script, which alone talks to Zorv:
// - at each click and each Enter it reports which of Alt, Ctrl, Shift and Insert were held, since
//   the browser's download event does not say so and the skip and force keys depend on it;
// - asked by the context-menu entry, it collects the frame's links (those in the selection when
//   there is one);
// - while the pointer is over a video it shows a button that hands the video to Zorv: its
//   address when the page plays a file or an HLS/DASH playlist, the page's address (kind "site")
//   when the page feeds the player itself. The background script says whether the page gets the
//   button; a file's size comes from a HEAD request, and a file known to be smaller than the
//   configured minimum gets none.
// It is a classic script (pages' scripts cannot be modules), so everything stays in this closure.
(() => {
  const api = (globalThis as { browser?: BrowserApi }).browser ?? (globalThis as { chrome?: BrowserApi }).chrome;
  if (!api?.runtime?.sendMessage) return;

  const MostLinks = 20_000;
  const MostLinkText = 500;
  const MoveEveryMs = 250;
  const HideAfterMs = 1_500;
  const SizeWaitMs = 5_000;
  const MostSizesKept = 100;

  // After the extension is reloaded or removed, the old page script's calls throw at once.
  const ask = (message: unknown): Promise<unknown> => {
    try {
      return api.runtime.sendMessage(message).catch(() => null);
    } catch {
      return Promise.resolve(null);
    }
  };

  // ---- Keys held at the gesture that may start a download. Only the user's own key presses and
  // clicks count: a page's made-up events (isTrusted false) could otherwise force its next
  // download into Zorv or keep it from Zorv.
  let insertHeld = false;
  const gesture = (e: MouseEvent | KeyboardEvent) =>
    void ask({ type: "zorv-gesture", alt: e.altKey, ctrl: e.ctrlKey, shift: e.shiftKey, insert: insertHeld });
  addEventListener(
    "keydown",
    (e) => {
      if (!e.isTrusted) return;
      if (e.key === "Insert") insertHeld = true;
      else if (e.key === "Enter") gesture(e);
    },
    true,
  );
  addEventListener(
    "keyup",
    (e) => {
      if (!e.isTrusted) return;
      if (e.key === "Insert") insertHeld = false;
    },
    true,
  );
  addEventListener("blur", () => {
    insertHeld = false;
  });
  addEventListener(
    "mousedown",
    (e) => {
      if (e.isTrusted && e.button <= 1) gesture(e);
    },
    true,
  );

  // ---- The frame's links
  function collectLinks() {
    const selection = getSelection();
    const within = selection && !selection.isCollapsed ? selection : null;
    const links: { url: string; text: string }[] = [];
    for (const a of Array.from(document.links)) {
      if (links.length >= MostLinks) break;
      if (within && !within.containsNode(a, true)) continue;
      if (!/^(https?|ftp):/i.test(a.href)) continue;
      links.push({ url: a.href, text: (a.textContent ?? "").trim().slice(0, MostLinkText) });
    }
    return { links, pageUrl: location.href, pageTitle: document.title };
  }
  api.runtime.onMessage.addListener((message, _sender, sendResponse) => {
    if (typeof message === "object" && message !== null && (message as { type?: unknown }).type === "zorv-links") {
      sendResponse(collectLinks());
    }
    return undefined;
  });

  // ---- The video button
  interface Media {
    url: string;
    kind?: "hls" | "dash" | "site";
    fileSize?: number;
  }

  function mediaOf(video: HTMLVideoElement): Media {
    const src = video.currentSrc || video.src || video.querySelector("source")?.src || "";
    if (!/^https?:/i.test(src)) return { url: location.href, kind: "site" };
    const path = new URL(src).pathname.toLowerCase();
    if (path.endsWith(".m3u8")) return { url: src, kind: "hls" };
    if (path.endsWith(".mpd")) return { url: src, kind: "dash" };
    return { url: src };
  }

  const sizes = new Map<string, Promise<number>>();
  function sizeOf(url: string): Promise<number> {
    let size = sizes.get(url);
    if (!size) {
      if (sizes.size >= MostSizesKept) sizes.clear();
      size = fetch(url, { method: "HEAD", signal: AbortSignal.timeout(SizeWaitMs) })
        .then((r) => Number(r.headers.get("content-length") ?? "0") || 0)
        .catch(() => 0); // not allowed or no answer: the size stays unknown
      sizes.set(url, size);
    }
    return size;
  }

  let target: HTMLVideoElement | null = null;
  let host: HTMLElement | null = null;
  let button: HTMLButtonElement | null = null;
  let offered: Media | null = null;
  let hideTimer: ReturnType<typeof setTimeout> | null = null;
  let lastMove = 0;

  function hide() {
    target = null;
    offered = null;
    host?.remove();
  }

  function show(video: HTMLVideoElement, title: string, media: Media) {
    if (!host || !button) {
      host = document.createElement("div");
      const shadow = host.attachShadow({ mode: "closed" });
      button = document.createElement("button");
      button.textContent = "⬇";
      button.style.cssText =
        "all:initial;cursor:pointer;font:bold 18px/32px sans-serif;width:32px;height:32px;text-align:center;" +
        "color:#fff;background:#2563ebe6;border-radius:6px;box-shadow:0 1px 4px #0008";
      button.addEventListener("click", (e) => {
        e.preventDefault();
        e.stopPropagation();
        if (offered) void ask({ type: "zorv-media", ...offered, pageUrl: location.href, pageTitle: document.title });
        hide();
      });
      shadow.append(button);
    }
    const rect = video.getBoundingClientRect();
    host.style.cssText = `position:fixed;z-index:2147483647;top:${Math.max(rect.top + 8, 0)}px;left:${Math.max(rect.right - 40, 0)}px`;
    button.title = title;
    offered = media;
    if (!host.isConnected) document.documentElement.append(host);
  }

  async function offer(video: HTMLVideoElement) {
    target = video;
    const answer = (await ask({ type: "zorv-video", pageUrl: location.href })) as {
      show?: unknown;
      minSizeKb?: unknown;
      title?: unknown;
    } | null;
    if (target !== video) return;
    if (!answer || answer.show !== true) return hide();
    const media = mediaOf(video);
    const minSizeKb = typeof answer.minSizeKb === "number" ? answer.minSizeKb : 0;
    if (!media.kind) {
      const size = await sizeOf(media.url);
      if (target !== video) return;
      if (size > 0 && size < minSizeKb * 1024) return hide();
      if (size > 0) media.fileSize = size;
    }
    show(video, typeof answer.title === "string" ? answer.title : "Zorv", media);
  }

  addEventListener(
    "mousemove",
    (e) => {
      const now = Date.now();
      if (now - lastMove < MoveEveryMs) return;
      lastMove = now;
      const video = document
        .elementsFromPoint(e.clientX, e.clientY)
        .find((el): el is HTMLVideoElement => el instanceof HTMLVideoElement);
      if (!video) {
        hideTimer ??= setTimeout(() => {
          hideTimer = null;
          hide();
        }, HideAfterMs);
        return;
      }
      if (hideTimer !== null) clearTimeout(hideTimer);
      hideTimer = null;
      if (video !== target) void offer(video);
    },
    { capture: true, passive: true },
  );
  addEventListener("scroll", () => hide(), { capture: true, passive: true });
})();

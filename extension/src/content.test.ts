import { afterEach, describe, expect, it, vi } from "vitest";

// The page script runs in a page: here its window is a fake that keeps the listeners it adds, and
// its extension API one that keeps the messages it sends.
describe("the page script", () => {
  const saved = { ...globalThis } as Record<string, unknown>;
  afterEach(() => {
    for (const name of ["chrome", "addEventListener"]) (globalThis as Record<string, unknown>)[name] = saved[name];
    vi.resetModules();
  });

  it("reports the keys of the user's own clicks and key presses only", async () => {
    const sent: unknown[] = [];
    const listeners = new Map<string, ((e: unknown) => void)[]>();
    Object.assign(globalThis, {
      chrome: {
        runtime: {
          sendMessage: async (message: unknown) => void sent.push(message),
          onMessage: { addListener: () => {} },
        },
      },
      addEventListener: (type: string, listener: (e: unknown) => void) =>
        listeners.set(type, [...(listeners.get(type) ?? []), listener]),
    });
    // The script is a classic one with no exports: a computed path keeps the type checker from
    // asking for a module.
    const script = "./content";
    await import(/* @vite-ignore */ script);
    const fire = (type: string, event: Record<string, unknown>) => listeners.get(type)?.forEach((l) => l(event));
    const keys = { altKey: false, ctrlKey: true, shiftKey: false };

    // A page's made-up events: an Insert press, a click, an Enter.
    fire("keydown", { isTrusted: false, key: "Insert" });
    fire("mousedown", { isTrusted: false, button: 0, ...keys });
    fire("keydown", { isTrusted: false, key: "Enter", ...keys });
    expect(sent).toEqual([]);

    // The user's own: the made-up Insert did not count as held.
    fire("mousedown", { isTrusted: true, button: 0, ...keys });
    fire("keydown", { isTrusted: true, key: "Insert" });
    fire("keyup", { isTrusted: false, key: "Insert" }); // a made-up release does not let go of it
    fire("keydown", { isTrusted: true, key: "Enter", ...keys });
    expect(sent).toEqual([
      { type: "zorv-gesture", alt: false, ctrl: true, shift: false, insert: false },
      { type: "zorv-gesture", alt: false, ctrl: true, shift: false, insert: true },
    ]);
  });
});

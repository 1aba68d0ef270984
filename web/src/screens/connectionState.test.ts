import { afterAll, describe, expect, it } from "vitest";
import { retryWhen } from "../lib/format";
import { loadLanguage, setLanguage } from "../lib/i18n";
import type { Segment } from "../types";
import { connectionMark, connectionStateText, segmentPercent } from "./connectionState";

const now = 1_700_000_000_000;
const refused = {
  message: "Connection refused (127.0.0.1 port 8766)",
  messageCode: "connectionRefused",
  messageArgs: { host: "127.0.0.1", port: "8766" },
};

function row(patch: Partial<Segment>): Segment {
  return {
    index: 0,
    start: 0,
    end: 999,
    downloaded: 0,
    active: true,
    speed: 0,
    state: "(English state)",
    stateCode: "connecting",
    waitUntil: null,
    ...patch,
  };
}

describe("a connection's state in the interface language", () => {
  afterAll(() => setLanguage("en"));
  // The page words the core's code with its values; the English `state` beside it is never shown.
  it.each<[string, Partial<Segment>, string, string, "error" | "warn" | null]>([
    ["receiving", { stateCode: "receiving" }, "Receiving data…", "Réception des données…", null],
    ["waiting", { stateCode: "waiting", active: false }, "Waiting", "En attente", null],
    ["completed", { stateCode: "completed" }, "Completed", "Terminé", null],
    ["stopped", { stateCode: "stopped" }, "Stopped", "Arrêté", null],
    [
      "retrying",
      { stateCode: "retrying", waitUntil: now + 14_200, ...refused },
      "Retrying in 15 s: Connection refused (127.0.0.1, port 8766)",
      "Nouvel essai dans 15 s : Connexion refusée (127.0.0.1, port 8766)",
      "warn",
    ],
    [
      "retrying at its moment",
      { stateCode: "retrying", waitUntil: now, ...refused },
      "Trying again now: Connection refused (127.0.0.1, port 8766)",
      "Nouvel essai en cours : Connexion refusée (127.0.0.1, port 8766)",
      "warn",
    ],
    [
      "an error without a code",
      { stateCode: "error", message: "cannot write to disk: No space left on device" },
      "Error: cannot write to disk: No space left on device",
      "Erreur : cannot write to disk: No space left on device",
      "error",
    ],
    [
      "waiting for the server",
      { stateCode: "waitingForServer", waitUntil: now + 30_000 },
      "Waiting 30 s for the server",
      "Attente du serveur (30 s)",
      "warn",
    ],
    ["closed early", { stateCode: "closedEarly" }, "Connection closed early, reconnecting", "", "warn"],
    ["ranges refused", { stateCode: "rangesRefused" }, "Server refused a ranged request", "", "warn"],
    [
      "pieces",
      { stateCode: "pieces", downloaded: 1234, end: 4999 },
      "1234 of 5000 segments",
      "1234 segments sur 5000",
      null,
    ],
  ])("%s", async (_, patch, english, french, mark) => {
    const seg = row(patch);
    setLanguage("en");
    expect(connectionStateText(seg, now)).toBe(english);
    expect(connectionMark(seg)).toBe(mark);
    setLanguage(await loadLanguage("fr"));
    const said = connectionStateText(seg, now);
    if (french) expect(said).toBe(french);
    expect(said).not.toBe(english);
  });

  it("counts down to the instant the download's own line counts to, with the same figure", () => {
    setLanguage("en");
    const at = now + 20_000;
    const seg = row({ stateCode: "retrying", waitUntil: at, ...refused });
    const download = { error: refused.message, nextTryAt: at };
    for (const later of [0, 1_000, 5_500, 17_000]) {
      const figure = /(\d+) s/.exec(connectionStateText(seg, now + later))?.[1];
      expect(retryWhen(download, now + later)).toBe(`next try in ${figure} s`);
    }
  });
});

it.each([
  [{ start: 0, end: 99, downloaded: 50 }, 50],
  [{ start: 100, end: 199, downloaded: 500 }, 100],
  [{ start: 0, end: null, downloaded: 0 }, 0],
  [{ start: 0, end: null, downloaded: 1 }, 100],
])("segmentPercent(%j) = %s", (seg, pct) => expect(segmentPercent(seg)).toBe(pct));

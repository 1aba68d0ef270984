export type IdRouteKind = "fileinfo" | "links" | "progress" | "complete" | "player" | "playready";

export type Route =
  { kind: "main" } | { kind: "selftest" } | { kind: IdRouteKind; id: number } | { kind: "unknown"; hash: string };

const ID_KINDS: readonly string[] = ["fileinfo", "links", "progress", "complete", "player", "playready"];

/** The hidden page that readies a web process for the next player window. */
export const PLAYER_STANDBY_HASH = "#/playerstandby";

/** Reads the screen a window shows from the hash of its address ("#/progress/5", "#selftest", ""). */
export function parseRoute(hash: string): Route {
  const body = hash.replace(/^#\/?/, "");
  const parts = body.split(/[/?]/).filter((p) => p !== "");
  const [head, arg] = parts;
  if (head === undefined) return { kind: "main" };
  if (head === "selftest") return { kind: "selftest" };
  if (ID_KINDS.includes(head) && arg !== undefined && /^\d+$/.test(arg)) {
    return { kind: head as IdRouteKind, id: Number(arg) };
  }
  return { kind: "unknown", hash };
}

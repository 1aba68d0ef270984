// The page's copy of the core's records (types.ts), the defaults it falls back on and the mock
// core's records must agree with records.json, which the core's own tests write from the records'
// descriptions (tests/core/contract). A disagreement fails here instead of showing up as a
// missing member in a real window.
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";
import { defaultSettings, queue, row } from "../backend/mock";
import { SOUND_DEFAULTS } from "../options/rules";
import { SCHEDULE_DEFAULTS } from "../scheduler/queueRules";
import contract from "./records.json";

type Kind = "null" | "boolean" | "number" | "string" | "array" | "object";
type CoreRecord = keyof typeof contract.records;
const members = (name: CoreRecord) => contract.records[name] as Record<string, Kind>;

function kindOf(v: unknown): Kind {
  if (v === null) return "null";
  if (Array.isArray(v)) return "array";
  return typeof v as Kind;
}

// The page's interfaces as the compiler sees them: per member, the JSON kinds its type admits.
function pageInterfaces(file: string, names: readonly string[]) {
  const program = ts.createProgram([file], { strict: true, noEmit: true, skipLibCheck: true });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(file)!;
  const found = new Map<string, { kinds: Map<string, Set<Kind>>; open: boolean }>();
  const kindsOf = (type: ts.Type): Set<Kind> => {
    const out = new Set<Kind>();
    for (const t of type.isUnion() ? type.types : [type]) {
      if (t.flags & ts.TypeFlags.Null) out.add("null");
      else if (t.flags & ts.TypeFlags.BooleanLike) out.add("boolean");
      else if (t.flags & ts.TypeFlags.NumberLike) out.add("number");
      else if (t.flags & ts.TypeFlags.StringLike) out.add("string");
      else if (t.flags & (ts.TypeFlags.Unknown | ts.TypeFlags.Any)) ["null", "boolean", "number", "string", "array", "object"].forEach((k) => out.add(k as Kind));
      else if (checker.isArrayType(t) || checker.isTupleType(t)) out.add("array");
      else if (t.flags & ts.TypeFlags.Object) out.add("object");
    }
    return out;
  };
  ts.forEachChild(source, (node) => {
    if (!ts.isInterfaceDeclaration(node) || !names.includes(node.name.text)) return;
    const type = checker.getTypeAtLocation(node);
    const kinds = new Map<string, Set<Kind>>();
    for (const p of checker.getPropertiesOfType(type)) kinds.set(p.name, kindsOf(checker.getTypeOfSymbolAtLocation(p, node)));
    found.set(node.name.text, { kinds, open: checker.getIndexInfosOfType(type).length > 0 });
  });
  return found;
}

const TYPES = fileURLToPath(new URL("../types.ts", import.meta.url));
const LINKS = fileURLToPath(new URL("../screens/links.ts", import.meta.url));

// Page interface → the core's record. A closed interface names exactly the record's members; an
// open one (with an index signature) names some of them and passes the rest through untouched.
const PAIRS: readonly [file: string, page: string, core: CoreRecord][] = [
  [TYPES, "DownloadInfo", "DownloadInfo"],
  [TYPES, "Segment", "SegmentRow"],
  [TYPES, "Completion", "CompletionOptions"],
  [TYPES, "QueueSchedule", "QueueSchedule"],
  [TYPES, "Queue", "Queue"],
  [TYPES, "ZipEntry", "ZipEntry"],
  [TYPES, "ZipListing", "ZipListing"],
  [TYPES, "Category", "Category"],
  [TYPES, "Settings", "Settings"],
  [TYPES, "AddRequest", "AddRequest"],
  [LINKS, "AddLinksRequest", "AddLinksRequest"],
];

describe("the page's record types", () => {
  const byFile = new Map<string, ReturnType<typeof pageInterfaces>>();
  for (const file of new Set(PAIRS.map(([f]) => f))) byFile.set(file, pageInterfaces(file, PAIRS.filter(([f]) => f === file).map(([, p]) => p)));

  it.each(PAIRS.map(([file, page, core]) => ({ file, page, core })))("$page matches the core's $core", ({ file, page, core }) => {
    const mine = byFile.get(file)!.get(page);
    expect(mine, `${page} is not declared`).toBeDefined();
    const theirs = members(core);
    const named = [...mine!.kinds.keys()].sort();
    if (mine!.open) expect(named.filter((m) => !(m in theirs)), "members the core does not have").toEqual([]);
    else expect(named).toEqual(Object.keys(theirs).sort());
    // A member the core may leave null must admit null on the page, and every other member must
    // admit the kind the core writes.
    const wrong = named
      .filter((m) => m in theirs && !mine!.kinds.get(m)!.has(theirs[m]!))
      .map((m) => `${m}: core ${theirs[m]}, page ${[...mine!.kinds.get(m)!].join("|")}`);
    expect(wrong).toEqual([]);
  });
});

describe("the defaults the page and the mock core restate", () => {
  it("the queue editor's schedule and the sounds pane's sounds are the core's", () => {
    expect(SCHEDULE_DEFAULTS).toEqual(contract.defaults.Queue.schedule);
    expect(SOUND_DEFAULTS).toEqual(contract.defaults.Settings.sounds);
  });

  it("the mock's settings are the core's defaults, apart from the folder, the language and the layout", () => {
    const mock = defaultSettings() as Record<string, unknown>;
    const core = contract.defaults.Settings as Record<string, unknown>;
    expect(Object.keys(mock).sort()).toEqual(Object.keys(core).sort());
    const differ = Object.keys(core).filter(
      (k) => JSON.stringify(mock[k]) !== JSON.stringify(core[k]).replaceAll("<downloads>", "/home/user/Downloads"),
    );
    expect(differ.sort()).toEqual(["language", "ui"]);
  });

  it("the mock's rows and queues carry the core's members with the core's kinds", () => {
    const cases: [string, Record<string, unknown>, CoreRecord][] = [
      ["row", row(1, "https://example.com/a.zip", { size: 10, error: "x" }) as unknown as Record<string, unknown>, "DownloadInfo"],
      ["queue", queue("q-1", "Q") as unknown as Record<string, unknown>, "Queue"],
    ];
    for (const [what, value, core] of cases) {
      const theirs = members(core);
      expect(Object.keys(value).sort(), what).toEqual(Object.keys(theirs).sort());
      const wrong = Object.entries(value).filter(([k, v]) => theirs[k] !== "null" && kindOf(v) !== theirs[k]);
      expect(wrong, what).toEqual([]);
    }
    expect(queue("q-1", "Q")).toEqual({ ...contract.defaults.Queue, id: "q-1", name: "Q" });
  });
});

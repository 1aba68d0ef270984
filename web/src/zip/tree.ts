// An archive's flat entry list as a folder tree, and the rows the preview shows of it.
import type { ZipEntry } from "../types";

export interface ZipNode {
  name: string;
  /** The path inside the archive, "/" between the levels; unique among folders and among files. */
  key: string;
  isDir: boolean;
  size: number;
  compressedSize: number;
  modified: number | null;
  files: number;
  children: ZipNode[];
}

/** Names deeper than this are cut at this level; the core bounds its listing the same way. */
export const MAX_DEPTH = 64;
/** Appended to the last level kept of a name that was cut. */
export const CUT_MARK = "\u2026";

const SMALL_FOLDER = 8;

function node(parent: ZipNode | null, name: string, isDir: boolean): ZipNode {
  return {
    name,
    // A child's key is its parent's key and one more level, never the whole path joined again,
    // so a deep name costs one step per level.
    key: parent && parent.key !== "" ? `${parent.key}/${name}` : name,
    isDir,
    size: 0,
    compressedSize: 0,
    modified: null,
    files: 0,
    children: [],
  };
}

/**
 * The levels of a name: backslashes count as slashes, empty and "." levels are dropped, and a
 * name deeper than MAX_DEPTH keeps its first levels with the last one marked as cut.
 */
export function splitName(name: string): string[] {
  const parts: string[] = [];
  let at = 0;
  while (at <= name.length) {
    let end = at;
    while (end < name.length && name[end] !== "/" && name[end] !== "\\") end += 1;
    const part = name.slice(at, end);
    if (part !== "" && part !== ".") {
      if (parts.length === MAX_DEPTH) {
        parts[MAX_DEPTH - 1] += CUT_MARK;
        break;
      }
      parts.push(part);
    }
    at = end + 1;
  }
  return parts;
}

export function buildTree(entries: readonly ZipEntry[]): ZipNode {
  const root = node(null, "", true);
  // Folders of the folders with many children, by name; a folder with few is searched directly,
  // which spares a map for each level of a deep, narrow tree.
  const indexes = new Map<ZipNode, Map<string, ZipNode>>();
  const ownTime = new Set<ZipNode>();
  // Every node comes after its parent here, so walking it backwards totals children first.
  const made: ZipNode[] = [root];
  const folderIn = (parent: ZipNode, name: string): ZipNode => {
    let index = indexes.get(parent);
    if (!index && parent.children.length > SMALL_FOLDER) {
      index = new Map(parent.children.filter((c) => c.isDir).map((c) => [c.name, c]));
      indexes.set(parent, index);
    }
    let next = index ? index.get(name) : parent.children.find((c) => c.isDir && c.name === name);
    if (!next) {
      next = node(parent, name, true);
      parent.children.push(next);
      made.push(next);
      index?.set(name, next);
    }
    return next;
  };
  for (const e of entries) {
    const parts = splitName(e.name);
    if (parts.length === 0) continue;
    const dirs = e.isDir ? parts.length : parts.length - 1;
    let at = root;
    for (let i = 0; i < dirs; i += 1) at = folderIn(at, parts[i]!);
    if (e.isDir) {
      if (e.modified !== null) {
        at.modified = e.modified;
        ownTime.add(at);
      }
      continue;
    }
    const file = node(at, parts[parts.length - 1]!, false);
    Object.assign(file, { size: e.size, compressedSize: e.compressedSize, modified: e.modified, files: 1 });
    at.children.push(file);
  }
  for (let i = made.length - 1; i >= 0; i -= 1) {
    const n = made[i]!;
    let size = 0;
    let packed = 0;
    let files = 0;
    let newest: number | null = null;
    for (const c of n.children) {
      size += c.size;
      packed += c.compressedSize;
      files += c.files;
      if (c.modified !== null && (newest === null || c.modified > newest)) newest = c.modified;
    }
    Object.assign(n, { size, compressedSize: packed, files });
    if (!ownTime.has(n)) n.modified = newest;
  }
  return root;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

/** Names with digit runs compared as numbers: part9 before part10. */
export function naturalCompare(a: string, b: string): number {
  return collator.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);
}

/** 1 − packed ÷ size, never below 0; null for an empty node. */
export function savedFraction(n: Pick<ZipNode, "size" | "compressedSize">): number | null {
  if (n.size === 0) return null;
  return Math.max(0, 1 - n.compressedSize / n.size);
}

export type SortKey = "name" | "size" | "packed" | "saved" | "modified";
export interface Sort {
  key: SortKey;
  asc: boolean;
}

/** Clicking a column: the sorted one turns round, another starts ascending by name, else descending. */
export function nextSort(sort: Sort, key: SortKey): Sort {
  if (sort.key === key) return { key, asc: !sort.asc };
  return { key, asc: key === "name" };
}

function measure(n: ZipNode, key: SortKey): number {
  switch (key) {
    case "size":
      return n.size;
    case "packed":
      return n.compressedSize;
    case "saved":
      return savedFraction(n) ?? -1;
    default:
      return n.modified ?? -1;
  }
}

export function compareNodes(a: ZipNode, b: ZipNode, sort: Sort): number {
  if (a.isDir !== b.isDir) return a.isDir ? -1 : 1;
  const byName = naturalCompare(a.name, b.name);
  if (sort.key === "name") return sort.asc ? byName : -byName;
  const d = measure(a, sort.key) - measure(b, sort.key);
  if (d !== 0) return sort.asc ? d : -d;
  return byName;
}

export function sortTree(n: ZipNode, sort: Sort): ZipNode {
  if (!n.isDir) return n;
  return { ...n, children: n.children.map((c) => sortTree(c, sort)).sort((a, b) => compareNodes(a, b, sort)) };
}

/** The folders open at first: the single top folder when the archive holds nothing else. */
export function initialOpen(root: ZipNode): Set<string> {
  const only = root.children.length === 1 ? root.children[0]! : null;
  return new Set(only?.isDir ? [only.key] : []);
}

export function folderKeys(root: ZipNode): string[] {
  const out: string[] = [];
  const walk = (n: ZipNode) => {
    for (const c of n.children) {
      if (c.isDir) {
        out.push(c.key);
        walk(c);
      }
    }
  };
  walk(root);
  return out;
}

export interface Row {
  node: ZipNode;
  depth: number;
  open: boolean;
  parent: string | null;
}

export const normaliseFilter = (text: string) => text.trim().toLowerCase();

/** The rows shown: open folders' children, or with a filter the matches and the folders above them. */
export function visibleRows(root: ZipNode, open: ReadonlySet<string>, filter: string): Row[] {
  const f = normaliseFilter(filter);
  const rows: Row[] = [];
  if (f === "") {
    const walk = (n: ZipNode, depth: number, parent: string | null) => {
      for (const c of n.children) {
        const isOpen = c.isDir && open.has(c.key);
        rows.push({ node: c, depth, open: isOpen, parent });
        if (isOpen) walk(c, depth + 1, c.key);
      }
    };
    walk(root, 0, null);
    return rows;
  }
  // Which nodes have a match at or below them.
  const below = new Map<ZipNode, boolean>();
  const mark = (n: ZipNode): boolean => {
    let any = n.name.toLowerCase().includes(f);
    let inside = false;
    for (const c of n.children) inside = mark(c) || inside;
    below.set(n, inside);
    any ||= inside;
    return any;
  };
  mark(root);
  const walk = (n: ZipNode, depth: number, parent: string | null) => {
    for (const c of n.children) {
      const hit = c.name.toLowerCase().includes(f);
      const inside = below.get(c) === true;
      if (!hit && !inside) continue;
      rows.push({ node: c, depth, open: inside, parent });
      if (inside) walk(c, depth + 1, c.key);
    }
  };
  walk(root, 0, null);
  return rows;
}

/** The name cut into plain and matching parts, for a highlight built from text. */
export function highlightParts(name: string, filter: string): { text: string; hit: boolean }[] {
  const f = normaliseFilter(filter);
  if (f === "") return [{ text: name, hit: false }];
  const lower = name.toLowerCase();
  const parts: { text: string; hit: boolean }[] = [];
  let at = 0;
  for (let i = lower.indexOf(f); i >= 0; i = lower.indexOf(f, i + f.length)) {
    if (i > at) parts.push({ text: name.slice(at, i), hit: false });
    parts.push({ text: name.slice(i, i + f.length), hit: true });
    at = i + f.length;
  }
  if (at < name.length) parts.push({ text: name.slice(at), hit: false });
  return parts;
}

export function countFolders(root: ZipNode): number {
  return folderKeys(root).length;
}

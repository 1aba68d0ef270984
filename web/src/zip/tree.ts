// An archive's flat entry list as a folder tree, and the rows the preview shows of it.
import type { ZipEntry } from "../types";

export interface ZipNode {
  name: string;
  path: string[];
  key: string;
  isDir: boolean;
  size: number;
  compressedSize: number;
  modified: number | null;
  files: number;
  children: ZipNode[];
}

interface Building extends ZipNode {
  ownTime: boolean;
  index: Map<string, Building>;
  children: Building[];
}

function node(path: string[], isDir: boolean): Building {
  return {
    name: path[path.length - 1] ?? "",
    path,
    key: path.join("/"),
    isDir,
    size: 0,
    compressedSize: 0,
    modified: null,
    files: 0,
    children: [],
    ownTime: false,
    index: new Map(),
  };
}

function folderAt(root: Building, parts: string[]): Building {
  let at = root;
  for (let i = 0; i < parts.length; i += 1) {
    const name = parts[i]!;
    let next = at.index.get(`d:${name}`);
    if (!next) {
      next = node(parts.slice(0, i + 1), true);
      at.index.set(`d:${name}`, next);
      at.children.push(next);
    }
    at = next;
  }
  return at;
}

function total(n: Building): void {
  if (!n.isDir) return;
  let size = 0;
  let packed = 0;
  let files = 0;
  let newest: number | null = null;
  for (const c of n.children) {
    total(c);
    size += c.size;
    packed += c.compressedSize;
    files += c.files;
    if (c.modified !== null && (newest === null || c.modified > newest)) newest = c.modified;
  }
  Object.assign(n, { size, compressedSize: packed, files });
  if (!n.ownTime) n.modified = newest;
}

function strip(n: Building): ZipNode {
  return {
    name: n.name,
    path: n.path,
    key: n.key,
    isDir: n.isDir,
    size: n.size,
    compressedSize: n.compressedSize,
    modified: n.modified,
    files: n.files,
    children: n.children.map(strip),
  };
}

export function splitName(name: string): string[] {
  return name.split(/[\\/]/).filter((p) => p !== "" && p !== ".");
}

export function buildTree(entries: readonly ZipEntry[]): ZipNode {
  const root = node([], true);
  for (const e of entries) {
    const parts = splitName(e.name);
    if (parts.length === 0) continue;
    if (e.isDir) {
      const dir = folderAt(root, parts);
      if (e.modified !== null) Object.assign(dir, { modified: e.modified, ownTime: true });
      continue;
    }
    const parent = folderAt(root, parts.slice(0, -1));
    const file = node(parts, false);
    Object.assign(file, { size: e.size, compressedSize: e.compressedSize, modified: e.modified, files: 1 });
    parent.children.push(file);
  }
  total(root);
  return strip(root);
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

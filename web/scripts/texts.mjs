// The English texts the page shows, read from its sources: the first argument of t() and mark()
// and the "what" of runCommand() when they are written out as literals. The catalogues in
// src/i18n must hold each of them.
//
//   node scripts/texts.mjs            prints them as a JSON list, sorted
//   node scripts/texts.mjs --missing  prints, per catalogue, the texts it lacks
import ts from "typescript";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const sourceRoot = resolve(here, "../src");
export const catalogueRoot = join(sourceRoot, "i18n");

function sources(folder) {
  const found = [];
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) found.push(...sources(path));
    else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !name.endsWith(".d.ts")) found.push(path);
  }
  return found;
}

const literal = (node) => node && (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) ? node.text : null;

export function usedTexts(root = sourceRoot) {
  const texts = new Set();
  for (const file of sources(root)) {
    const kind = file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
    const tree = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true, kind);
    const visit = (node) => {
      if (ts.isCallExpression(node) && ts.isIdentifier(node.expression)) {
        const name = node.expression.text;
        const text = name === "t" || name === "mark" ? literal(node.arguments[0]) : name === "runCommand" ? literal(node.arguments[1]) : null;
        if (text) texts.add(text);
      }
      ts.forEachChild(node, visit);
    };
    visit(tree);
  }
  return [...texts].sort();
}

export function catalogues() {
  const found = {};
  for (const name of readdirSync(catalogueRoot)) {
    if (name.endsWith(".json")) found[name.slice(0, -5)] = JSON.parse(readFileSync(join(catalogueRoot, name), "utf8"));
  }
  return found;
}

/** The {name} placeholders of a text, sorted, repeats kept. */
export function placeholders(text) {
  return [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const used = usedTexts();
  if (process.argv.includes("--missing")) {
    for (const [code, entries] of Object.entries(catalogues())) {
      const missing = used.filter((text) => !(text in entries));
      if (missing.length) console.log(code, JSON.stringify(missing, null, 2));
    }
  } else {
    console.log(JSON.stringify(used, null, 2));
  }
}

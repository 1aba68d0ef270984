// The English texts the page shows, read from its sources: the first argument of t() and mark()
// and the "what" of runCommand() when they are written out as literals. The catalogues in
// src/i18n must hold each of them. They are the one home of every translated text: the back end
// embeds them for its own texts, and the browser extension, which cannot read them, gets a copy
// of the entries its own mark() texts need (extension/src/catalogues.ts, written from them).
//
//   node scripts/texts.mjs              prints them as a JSON list, sorted
//   node scripts/texts.mjs --missing    prints, per catalogue, the texts it lacks
//   node scripts/texts.mjs --extension  writes the extension's copy
import ts from "typescript";
import { readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const sourceRoot = resolve(here, "../src");
export const catalogueRoot = join(sourceRoot, "i18n");
export const extensionRoot = resolve(here, "../../extension/src");
export const extensionCopy = join(extensionRoot, "catalogues.ts");

function sources(folder) {
  const found = [];
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) found.push(...sources(path));
    else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !name.endsWith(".d.ts")) found.push(path);
  }
  return found;
}

const literal = (node) =>
  node && (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) ? node.text : null;

export function usedTexts(root = sourceRoot) {
  const texts = new Set();
  for (const file of sources(root)) {
    const kind = file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
    const tree = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true, kind);
    const visit = (node) => {
      if (ts.isCallExpression(node) && ts.isIdentifier(node.expression)) {
        const name = node.expression.text;
        const text =
          name === "t" || name === "mark"
            ? literal(node.arguments[0])
            : name === "runCommand"
              ? literal(node.arguments[1])
              : null;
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

/** The extension's copy of the catalogues: for each language, the entries of its mark() texts. */
export function extensionCatalogues() {
  const wanted = usedTexts(extensionRoot);
  const all = catalogues();
  const lines = [
    "// Written by web/scripts/texts.mjs --extension from web/src/i18n, the catalogues of every window:",
    "// the entries of the texts this extension marks. Do not edit; change the catalogues instead.",
    "export const Catalogues: Record<string, Record<string, string>> = {",
  ];
  for (const code of Object.keys(all).sort()) {
    lines.push(`  ${code}: {`);
    for (const text of wanted)
      if (text in all[code]) lines.push(`    ${JSON.stringify(text)}: ${JSON.stringify(all[code][text])},`);
    lines.push("  },");
  }
  lines.push("};");
  return lines.join("\n") + "\n";
}

/** The {name} placeholders of a text, sorted, repeats kept. */
export function placeholders(text) {
  return [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const used = usedTexts();
  if (process.argv.includes("--extension")) {
    writeFileSync(extensionCopy, extensionCatalogues());
  } else if (process.argv.includes("--missing")) {
    for (const [code, entries] of Object.entries(catalogues())) {
      const missing = used.filter((text) => !(text in entries));
      if (missing.length) console.log(code, JSON.stringify(missing, null, 2));
    }
  } else {
    console.log(JSON.stringify(used, null, 2));
  }
}

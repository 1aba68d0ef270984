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

// The English forms of a count's text, written as an object literal { one: "…", other: "…" }.
function pluralForms(node) {
  if (!node || !ts.isObjectLiteralExpression(node)) return null;
  const forms = {};
  for (const p of node.properties) {
    if (ts.isPropertyAssignment(p) && ts.isIdentifier(p.name)) forms[p.name.text] = literal(p.initializer);
  }
  return typeof forms.other === "string" ? forms : null;
}

function walk(root, found) {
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
        if (text) found(text, false);
        const forms =
          name === "tn"
            ? pluralForms(node.arguments[1])
            : name === "markPlural"
              ? pluralForms(node.arguments[0])
              : null;
        if (forms) found(forms.other, true);
      }
      ts.forEachChild(node, visit);
    };
    visit(tree);
  }
}

export function usedTexts(root = sourceRoot) {
  const texts = new Set();
  walk(root, (text) => texts.add(text));
  return [...texts].sort();
}

/**
 * The keys of the texts about a count (their English "other" form): each catalogue holds the key
 * and, for every other plural category of its language, the key followed by "#" and the category.
 */
export function usedPlurals(root = sourceRoot) {
  const texts = new Set();
  walk(root, (text, plural) => plural && texts.add(text));
  return [...texts].sort();
}

export const PLURAL_MARK = "#";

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

const LOCALES = {
  hi: "hi-IN",
  ne: "ne-NP",
  es: "es-ES",
  fr: "fr-FR",
  de: "de-DE",
  pt: "pt-BR",
  ru: "ru-RU",
  zh: "zh-CN",
  ja: "ja-JP",
};

/**
 * The plural categories a catalogue must word for a language: those of its plural rules, without
 * "other" (the key itself), and without a "many" that only exact millions take (French, Spanish,
 * Portuguese: "1 million de fichiers"), which falls back to "other".
 */
export function requiredCategories(code) {
  const rules = new Intl.PluralRules(LOCALES[code] ?? code);
  const all = rules.resolvedOptions().pluralCategories;
  const smallMany = [...Array(200).keys()].some((n) => rules.select(n) === "many");
  return all.filter((c) => c !== "other" && (c !== "many" || smallMany));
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
      for (const key of usedPlurals()) {
        for (const category of requiredCategories(code)) {
          if (category !== "other" && !(`${key}${PLURAL_MARK}${category}` in entries))
            missing.push(`${key}${PLURAL_MARK}${category}`);
        }
      }
      if (missing.length) console.log(code, JSON.stringify(missing, null, 2));
    }
  } else {
    console.log(JSON.stringify(used, null, 2));
  }
}

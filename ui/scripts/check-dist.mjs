// @ts-check
// Checks the built interface before it is shipped. The page runs under a policy that admits scripts, styles
// and fonts only from the application's own origin and no inline script or style, and the interface must work
// with no network: a build that breaks either rule would still load, only silently broken. This check turns
// those breaks, and a script or style sheet grown past its budget, into a failed build.

import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";

/** Plain and Brotli byte budgets of the one script and the one style sheet. */
export const BUDGETS = {
  js: { plain: 810_868, brotli: 226_999 },
  css: { plain: 144_666, brotli: 16_666 },
};

/** The stored form of every asset: one Brotli stream at the best quality with a 22-bit window. */
export function brotliSize(/** @type {Buffer} */ bytes) {
  return brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_LGWIN]: 22,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  }).length;
}

/**
 * The page: language, title, an empty root, exactly one module script and one style sheet from the assets
 * folder, and nothing inline.
 * @param {string} html
 * @returns {{ problems: string[], script: string | null, styleSheet: string | null }}
 */
export function checkPage(html) {
  /** @type {string[]} */
  const problems = [];
  if (!/<html\b[^>]*\blang="en"/i.test(html)) problems.push('the page does not declare lang="en"');
  if (!/<meta\s+charset="utf-8"/i.test(html)) problems.push("the page does not declare the UTF-8 character set");
  if (!/<title>Brisklode<\/title>/.test(html)) problems.push('the page title is not "Brisklode"');

  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
  const moduleScripts = [];
  for (const [, attrs = "", body = ""] of scripts) {
    const src = /\bsrc="([^"]*)"/i.exec(attrs)?.[1];
    if (!src || body.trim() !== "") problems.push("the page holds an inline script");
    else if (!/\btype="module"/i.test(attrs)) problems.push(`the script ${src} is not a module`);
    else moduleScripts.push(src);
  }
  if (moduleScripts.length !== 1) problems.push(`the page has ${moduleScripts.length} module scripts, not one`);

  const sheets = [...html.matchAll(/<link\b([^>]*)>/gi)]
    .map(([, attrs = ""]) => attrs)
    .filter((attrs) => /\brel="stylesheet"/i.test(attrs))
    .map((attrs) => /\bhref="([^"]*)"/i.exec(attrs)?.[1] ?? "");
  if (sheets.length !== 1) problems.push(`the page has ${sheets.length} style sheets, not one`);

  if (/<style\b/i.test(html)) problems.push("the page holds an inline style element");
  if (/<[a-z][^>]*\sstyle\s*=/i.test(html)) problems.push("the page holds an inline style attribute");
  if (/<[a-z][^>]*\son[a-z]+\s*=/i.test(html)) problems.push("the page holds an inline event handler");
  if (/javascript:/i.test(html)) problems.push("the page holds a javascript: URL");

  for (const [, value = ""] of html.matchAll(/\b(?:src|href)="([^"]*)"/gi)) {
    if (!value.startsWith("/assets/")) problems.push(`the page references ${value} outside the assets folder`);
  }
  if (/https?:\/\//i.test(html)) problems.push("the page holds an http(s) reference");

  const body = /<body\b[^>]*>([\s\S]*)<\/body>/i.exec(html)?.[1] ?? null;
  if (body === null || body.replace(/<script\b[^>]*><\/script>/gi, "").trim() !== '<div id="root"></div>') {
    problems.push('the body does not hold only an empty element "root"');
  }
  return { problems, script: moduleScripts[0] ?? null, styleSheet: sheets.length === 1 ? sheets[0] ?? null : null };
}

/**
 * The style sheet: nothing from a network, no font as a data: URL (fonts come only from the origin), and the
 * url() targets it names.
 * @param {string} css
 * @returns {{ problems: string[], urls: string[] }}
 */
export function checkStyleSheet(css) {
  /** @type {string[]} */
  const problems = [];
  if (/https?:\/\//i.test(css)) problems.push("the style sheet holds an http(s) reference");
  if (/@import\b/i.test(css)) problems.push("the style sheet imports another sheet");
  /** @type {string[]} */
  const urls = [];
  for (const match of css.matchAll(/url\(\s*(['"]?)([^'")]*)\1\s*\)/gi)) {
    const target = match[2] ?? "";
    if (target.startsWith("data:")) continue;
    if (target.startsWith("//")) problems.push(`the style sheet references ${target} on another host`);
    else urls.push(target);
  }
  for (const [face = ""] of css.matchAll(/@font-face\s*{[^}]*}/gi)) {
    if (/url\(\s*['"]?data:/i.test(face)) problems.push("a font is inlined as a data: URL");
  }
  return { problems, urls };
}

// React's renderer carries code that hoists <style precedence> elements; the interface renders none, so
// that one site is not an injection.
const HOISTED_STYLE_CONTEXT = 400;

/**
 * The script: no style injected at run time, which the page policy would refuse without a sound.
 * @param {string} js
 * @returns {string[]}
 */
export function checkScript(js) {
  /** @type {string[]} */
  const problems = [];
  for (const match of js.matchAll(/createElement\(\s*["'`]style["'`]\s*\)/g)) {
    const before = js.slice(Math.max(0, (match.index ?? 0) - HOISTED_STYLE_CONTEXT), match.index);
    if (!/precedence/.test(before)) problems.push("the script creates a style element at run time");
  }
  if (/setAttribute\(\s*["'`]style["'`]/.test(js)) problems.push("the script sets an inline style attribute");
  if (/__vite__updateStyle|__vite_style__/.test(js)) problems.push("the script injects its style sheet");
  return problems;
}

/**
 * @param {"js" | "css"} kind
 * @param {string} name
 * @param {Buffer} bytes
 * @param {typeof BUDGETS} budgets
 * @returns {{ problems: string[], plain: number, brotli: number }}
 */
export function checkBudget(kind, name, bytes, budgets = BUDGETS) {
  const budget = budgets[kind];
  const plain = bytes.length;
  const brotli = brotliSize(bytes);
  /** @type {string[]} */
  const problems = [];
  if (plain > budget.plain) problems.push(`${name} is ${plain} bytes, over its budget of ${budget.plain}`);
  if (brotli > budget.brotli) {
    problems.push(`${name} is ${brotli} bytes under Brotli, over its budget of ${budget.brotli}`);
  }
  return { problems, plain, brotli };
}

/** @param {string} dir @returns {string[]} */
function filesBelow(dir) {
  return readdirSync(dir).flatMap((entry) => {
    const path = join(dir, entry);
    return statSync(path).isDirectory() ? filesBelow(path) : [path];
  });
}

/**
 * Checks a built folder; returns every problem found (empty when it may ship).
 * @param {string} dist
 */
export function checkDist(dist) {
  const indexPath = join(dist, "index.html");
  if (!existsSync(indexPath)) return { problems: [`${indexPath} is missing`], sizes: null };
  const page = checkPage(readFileSync(indexPath, "utf8"));
  const problems = [...page.problems];
  /** @type {{ js?: { plain: number, brotli: number }, css?: { plain: number, brotli: number } }} */
  const sizes = {};

  for (const file of filesBelow(dist)) {
    if (file.endsWith(".html") && resolve(file) !== resolve(indexPath)) {
      problems.push(`${file}: an extra page`);
    }
  }

  if (page.script) {
    const path = join(dist, page.script);
    if (!existsSync(path)) problems.push(`the page's script ${page.script} is missing`);
    else {
      const bytes = readFileSync(path);
      problems.push(...checkScript(bytes.toString("utf8")));
      const budget = checkBudget("js", page.script, bytes);
      problems.push(...budget.problems);
      sizes.js = { plain: budget.plain, brotli: budget.brotli };
    }
  }
  if (page.styleSheet) {
    const path = join(dist, page.styleSheet);
    if (!existsSync(path)) problems.push(`the page's style sheet ${page.styleSheet} is missing`);
    else {
      const bytes = readFileSync(path);
      const sheet = checkStyleSheet(bytes.toString("utf8"));
      problems.push(...sheet.problems);
      for (const url of sheet.urls) {
        if (!url.startsWith("/assets/") || !existsSync(join(dist, url))) {
          problems.push(`the style sheet refers to ${url}, which the build does not hold`);
        }
      }
      const budget = checkBudget("css", page.styleSheet, bytes);
      problems.push(...budget.problems);
      sizes.css = { plain: budget.plain, brotli: budget.brotli };
    }
  }
  return { problems, sizes };
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const dist = process.argv[2] ?? "dist";
  const { problems } = checkDist(dist);
  if (problems.length > 0) {
    for (const problem of problems) console.error(`check-dist: ${problem}`);
    process.exit(1);
  }
  console.log(`check-dist: ${dist} may ship`);
}

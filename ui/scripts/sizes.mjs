// @ts-check
// Prints the built script's and style sheet's sizes, plain and as stored (Brotli), beside their budgets.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { BUDGETS, brotliSize, checkPage } from "./check-dist.mjs";

const dist = process.argv[2] ?? "dist";
const page = checkPage(readFileSync(join(dist, "index.html"), "utf8"));
const rows = [
  ["js", page.script],
  ["css", page.styleSheet],
];
const pad = (/** @type {string | number} */ v, /** @type {number} */ n) => String(v).padStart(n);
console.log(`${"asset".padEnd(6)}${pad("plain", 10)}${pad("budget", 10)}${pad("ratio", 8)}${pad("brotli", 10)}${pad("budget", 10)}${pad("ratio", 8)}`);
let over = false;
for (const [kind, file] of rows) {
  if (!file || (kind !== "js" && kind !== "css")) {
    console.log(`${kind}: not found in ${dist}/index.html`);
    over = true;
    continue;
  }
  const bytes = readFileSync(join(dist, file));
  const brotli = brotliSize(bytes);
  const budget = BUDGETS[kind];
  const plainRatio = bytes.length / budget.plain;
  const brotliRatio = brotli / budget.brotli;
  over ||= plainRatio > 1 || brotliRatio > 1;
  console.log(
    `${kind.padEnd(6)}${pad(bytes.length, 10)}${pad(budget.plain, 10)}${pad(plainRatio.toFixed(3) + "x", 8)}` +
      `${pad(brotli, 10)}${pad(budget.brotli, 10)}${pad(brotliRatio.toFixed(3) + "x", 8)}`,
  );
}
process.exit(over ? 1 : 0);

// @vitest-environment node
import { existsSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { checkPage } from "../../scripts/check-dist.mjs";

const read = (path: string) => readFileSync(fileURLToPath(new URL(path, import.meta.url)), "utf8");
const tokensCss = read("./tokens.css");
const rootBlock = /^:root\s*{([\s\S]*?)^}/m.exec(tokensCss)?.[1] ?? "";
const labBlock = /@supports \(color: lab\(0% 0 0\)\)\s*{\s*:root\s*{([\s\S]*?)}\s*}/.exec(tokensCss)?.[1] ?? "";

function declarations(block: string): Map<string, string> {
  return new Map([...block.matchAll(/(--[a-z0-9-]+)\s*:\s*([^;]+);/g)].map((m) => [m[1]!, m[2]!.trim()]));
}

// CSS lab() is CIE Lab under the D50 white; back to sRGB through XYZ, with the Bradford adaptation to D65.
function labToSrgb(L: number, a: number, b: number): number[] {
  const fy = (L + 16) / 116;
  const fx = fy + a / 500;
  const fz = fy - b / 200;
  const inv = (t: number) => (t ** 3 > 216 / 24389 ? t ** 3 : (116 * t - 16) / (24389 / 27));
  const d50 = [0.3457 / 0.3585, 1, (1 - 0.3457 - 0.3585) / 0.3585];
  const xyz50 = [inv(fx) * d50[0]!, (L > 8 ? fy ** 3 : L / (24389 / 27)) * d50[1]!, inv(fz) * d50[2]!];
  const toD65 = [
    [0.955473421488075, -0.02309845494876471, 0.06325924320057072],
    [-0.0283697093338637, 1.0099953980813041, 0.021041441191917323],
    [0.012314014864481998, -0.020507649298898964, 1.330365926242124],
  ];
  const toRgb = [
    [3.2409699419045226, -1.537383177570094, -0.4986107602930034],
    [-0.9692436362808796, 1.8759675015077202, 0.04155505740717559],
    [0.05563007969699366, -0.20397695888897652, 1.0569715142428786],
  ];
  const mul = (m: number[][], v: number[]) => m.map((r) => r[0]! * v[0]! + r[1]! * v[1]! + r[2]! * v[2]!);
  const gamma = (c: number) => (c <= 0.0031308 ? 12.92 * c : 1.055 * c ** (1 / 2.4) - 0.055);
  return mul(toRgb, mul(toD65, xyz50)).map((c) => Math.round(255 * gamma(c)));
}

const COLOURS: [string, string][] = [
  ["--c-paper", "#191713"],
  ["--c-surface", "#24211d"],
  ["--c-ink", "#e0deda"],
  ["--c-ink-dim", "#9b9893"],
  ["--c-line", "#302d2b"],
  ["--c-control-boundary", "#74716e"],
  ["--c-focus", "#809eff"],
  ["--c-on-state", "#191511"],
  ["--c-accent", "#d79f4c"],
  ["--c-scrim", "#0403029e"],
  ["--c-needs-you", "#f3ae58"],
  ["--c-changed", "#5eaceb"],
  ["--c-risk", "#ef6661"],
  ["--c-decided", "#8cae97"],
  ["--c-assumed", "#fd9c5d"],
  ["--c-default", "#b09a80"],
  ["--c-unresolved-risk", "#ef6661"],
  ["--c-accepted-risk", "#b37c77"],
  ["--c-handled-risk", "#ac8884"],
  ["--c-forming", "#97918a"],
  ["--c-contradiction", "#ed3f4b"],
  ["--c-credit", "#f25776"],
  ["--c-node-live", "#51c672"],
  ["--c-node-blocked", "#eea743"],
  ["--c-node-stale", "#8d8579"],
  ["--c-node-faulted", "#f45a56"],
  ["--c-node-idle", "#67625c"],
  ["--c-node-dormant", "#6c767f"],
];

const OTHER_TOKENS: [string, string][] = [
  ["--f-sans", '"IBM Plex Sans", system-ui, sans-serif'],
  ["--f-mono", '"IBM Plex Mono", ui-monospace, monospace'],
  ["--s-sm", "0.8125rem"],
  ["--s-base", "0.9375rem"],
  ["--s-lg", "1.125rem"],
  ["--s-display", "1.5rem"],
  ["--w-regular", "400"],
  ["--w-medium", "500"],
  ["--w-bold", "600"],
  ["--sp-1", "0.25rem"],
  ["--sp-2", "0.5rem"],
  ["--sp-3", "0.75rem"],
  ["--sp-4", "1rem"],
  ["--sp-5", "1.5rem"],
  ["--sp-6", "2rem"],
  ["--r-sm", "0.25rem"],
  ["--r-md", "0.5rem"],
  ["--e-card", "0 1px 2px #00000052, 0 1px 1px #00000038"],
  ["--e-modal", "0 16px 48px #00000080"],
  ["--ctl-min", "1.5rem"],
  ["--ctl-touch", "2.75rem"],
];

describe("design tokens", () => {
  const root = declarations(rootBlock);
  const lab = declarations(labBlock);

  it("declare one dark theme", () => {
    expect(rootBlock).toMatch(/color-scheme:\s*dark;/);
    expect(tokensCss).not.toMatch(/prefers-color-scheme/);
  });

  it.each(COLOURS)("%s is %s, and its lab form is the same colour", (token, hex) => {
    expect(root.get(token)).toBe(hex);
    const form = /^lab\(([\d.]+)% (-?[\d.]+) (-?[\d.]+)(?: \/ ([\d.]+))?\)$/.exec(lab.get(token) ?? "");
    expect(form, `${token} has no lab form`).not.toBeNull();
    const [, L, a, b, alpha] = form!;
    const want = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
    labToSrgb(Number(L), Number(a), Number(b)).forEach((channel, i) => {
      expect(Math.abs(channel - want[i]!), `${token} channel ${i}`).toBeLessThanOrEqual(1);
    });
    const wantAlpha = hex.length === 9 ? parseInt(hex.slice(7), 16) : 255;
    expect(Math.round(Number(alpha ?? 1) * 255)).toBe(wantAlpha);
  });

  it.each(OTHER_TOKENS)("%s is %s", (token, value) => {
    expect(root.get(token)).toBe(value);
  });

  it("has no lab form for a token outside the colour table", () => {
    expect([...lab.keys()].sort()).toEqual(COLOURS.map(([token]) => token).sort());
  });
});

describe("fonts", () => {
  const fontsCss = read("./fonts.css");
  const faces = [...fontsCss.matchAll(/@font-face\s*{([^}]*)}/g)].map(([, body = ""]) => ({
    family: /font-family:\s*"([^"]+)"/.exec(body)?.[1],
    weight: /font-weight:\s*(\d+)/.exec(body)?.[1],
    display: /font-display:\s*(\w+)/.exec(body)?.[1],
    url: /src:\s*url\("([^"]+)"\)\s*format\("woff2"\)/.exec(body)?.[1] ?? "",
  }));

  it("are the five local faces, each swapped in when loaded", () => {
    expect(faces.map((face) => `${face.family} ${face.weight} ${face.display}`)).toEqual([
      "IBM Plex Sans 400 swap",
      "IBM Plex Sans 500 swap",
      "IBM Plex Sans 600 swap",
      "IBM Plex Mono 400 swap",
      "IBM Plex Mono 500 swap",
    ]);
  });

  it("name files the installed packages hold", () => {
    for (const { url } of faces) {
      expect(url).toMatch(/^@fontsource\/ibm-plex-(sans|mono)\/files\/[a-z0-9-]+\.woff2$/);
      expect(existsSync(fileURLToPath(new URL(`../../node_modules/${url}`, import.meta.url))), url).toBe(true);
    }
  });
});

describe("page source", () => {
  it("has the language, the title, the viewport and only the root and its module script in the body", () => {
    const html = read("../../index.html");
    expect(html).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1" \/>/);
    const { problems } = checkPage(html);
    // Before the build the script is the source entry, which the build replaces by the assets folder's copy.
    expect(problems).toEqual(["the page has 0 style sheets, not one", "the page references /src/main.tsx outside the assets folder"]);
  });
});

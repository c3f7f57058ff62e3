// @vitest-environment node
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomBytes } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { BUDGETS, checkBudget, checkDist, checkPage, checkScript, checkStyleSheet } from "./check-dist.mjs";

const GOOD_PAGE = `<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
    <title>Brisklode</title>
    <script type="module" crossorigin src="/assets/index-AAAA.js"></script>
    <link rel="stylesheet" crossorigin href="/assets/index-BBBB.css">
  </head>
  <body>
    <div id="root"></div>
  </body>
</html>`;

const swap = (from: string, to: string) => GOOD_PAGE.replace(from, to);

describe("page check", () => {
  it("passes the page the build writes", () => {
    expect(checkPage(GOOD_PAGE)).toEqual({ problems: [], script: "/assets/index-AAAA.js", styleSheet: "/assets/index-BBBB.css" });
  });

  it.each([
    ["another language", swap('lang="en"', 'lang="de"'), 'the page does not declare lang="en"'],
    ["another title", swap("<title>Brisklode</title>", "<title>App</title>"), 'the page title is not "Brisklode"'],
    ["an inline script", swap("</head>", "<script>window.x = 1</script></head>"), "the page holds an inline script"],
    ["an inline style", swap("</head>", "<style>body{}</style></head>"), "the page holds an inline style element"],
    ["a style attribute", swap('<div id="root">', '<div id="root" style="color:red">'), "the page holds an inline style attribute"],
    ["an event handler", swap("<body>", '<body onload="go()">'), "the page holds an inline event handler"],
    [
      "a remote script",
      swap("</head>", '<script type="module" src="https://cdn.example/x.js"></script></head>'),
      "the page has 2 module scripts, not one",
    ],
    ["a classic script", swap('type="module" ', ""), "the script /assets/index-AAAA.js is not a module"],
    ["a remote font link", swap("</head>", '<link rel="preconnect" href="https://fonts.example"></head>'), "the page holds an http(s) reference"],
    ["a second style sheet", swap("</head>", '<link rel="stylesheet" href="/assets/more.css"></head>'), "the page has 2 style sheets, not one"],
    ["no root", swap('<div id="root"></div>', '<div id="app"></div>'), 'the body does not hold only an empty element "root"'],
    ["a root with content", swap('<div id="root"></div>', '<div id="root">Loading</div>'), 'the body does not hold only an empty element "root"'],
  ])("refuses %s", (_, html, problem) => {
    expect(checkPage(html).problems).toContain(problem);
  });
});

describe("style sheet check", () => {
  it("collects the files a sheet loads and refuses remote references", () => {
    const css = `@font-face{font-family:"IBM Plex Sans";src:url(/assets/ibm-plex-sans-400-X.woff2) format("woff2")}
      .a{background:url("data:image/png;base64,AAAA")}`;
    expect(checkStyleSheet(css)).toEqual({ problems: [], urls: ["/assets/ibm-plex-sans-400-X.woff2"] });
  });

  it.each([
    ["an https font", '@font-face{src:url(https://fonts.example/a.woff2)}', "the style sheet holds an http(s) reference"],
    ["a protocol-relative image", ".a{background:url(//cdn.example/a.png)}", "the style sheet references //cdn.example/a.png on another host"],
    ["an imported sheet", '@import "/assets/x.css";', "the style sheet imports another sheet"],
    ["a font as a data: URL", '@font-face{src:url("data:font/woff2;base64,AAAA")}', "a font is inlined as a data: URL"],
  ])("refuses %s", (_, css, problem) => {
    expect(checkStyleSheet(css).problems).toContain(problem);
  });
});

describe("script check", () => {
  it.each([
    ['const s=document.createElement("style");s.textContent=css;document.head.appendChild(s)', ["the script creates a style element at run time"]],
    ["el.setAttribute('style','color:red')", ["the script sets an inline style attribute"]],
    ["__vite__updateStyle(id, css)", ["the script injects its style sheet"]],
    ['if(a.precedence){u=(l.ownerDocument||l).createElement("style")}', []],
    ["el.style.color = 'red'", []],
  ])("%s", (js, problems) => {
    expect(checkScript(js)).toEqual(problems);
  });
});

describe("built folder", () => {
  let dist: string;
  beforeEach(() => {
    dist = mkdtempSync(join(tmpdir(), "dist-"));
    mkdirSync(join(dist, "assets"));
    writeFileSync(join(dist, "index.html"), GOOD_PAGE);
    writeFileSync(join(dist, "assets/index-AAAA.js"), "console.log(1)");
    writeFileSync(join(dist, "assets/index-BBBB.css"), "@font-face{src:url(/assets/f.woff2)}");
    writeFileSync(join(dist, "assets/f.woff2"), "font");
  });
  afterEach(() => rmSync(dist, { recursive: true, force: true }));

  it("may ship when everything holds", () => {
    expect(checkDist(dist).problems).toEqual([]);
  });

  it("refuses a style sheet that loads a file the build lacks", () => {
    rmSync(join(dist, "assets/f.woff2"));
    expect(checkDist(dist).problems).toEqual(["the style sheet refers to /assets/f.woff2, which the build does not hold"]);
  });

  it("refuses a missing script", () => {
    rmSync(join(dist, "assets/index-AAAA.js"));
    expect(checkDist(dist).problems).toEqual(["the page's script /assets/index-AAAA.js is missing"]);
  });

  it("refuses a script that is small but compresses badly, and one over both budgets", () => {
    const budgets = { js: { plain: 4096, brotli: 1024 }, css: BUDGETS.css };
    // Random bytes do not compress: 2 KiB stays under the plain budget and goes past the Brotli one.
    expect(checkBudget("js", "/assets/x.js", randomBytes(2048), budgets).problems).toEqual([
      expect.stringMatching(/^\/assets\/x\.js is \d+ bytes under Brotli, over its budget of 1024$/),
    ]);
    expect(checkBudget("js", "/assets/x.js", randomBytes(4097), budgets).problems).toHaveLength(2);
    expect(checkBudget("js", "/assets/x.js", Buffer.alloc(4096, "a"), budgets).problems).toEqual([]);
  });

  it("takes a style sheet exactly at its budget and refuses one byte more", () => {
    const exact = "a".repeat(BUDGETS.css.plain);
    writeFileSync(join(dist, "assets/index-BBBB.css"), exact);
    expect(checkDist(dist).problems).toEqual([]);
    writeFileSync(join(dist, "assets/index-BBBB.css"), exact + "a");
    expect(checkDist(dist).problems).toEqual([
      "/assets/index-BBBB.css is 144667 bytes, over its budget of 144666",
    ]);
  });
});

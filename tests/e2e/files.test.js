// The program's files end to end, in headless Chromium: the stand-in's
// program "files" sends a picture and a style sheet, writes a report through
// file handles that the module serves in the terminal's user directory, and
// asks for the report to be shown. The page must load the picture from the
// URL the module gave (keeping it out of sight: no component shows it),
// apply the rewritten style, download the report with the bytes the program
// wrote and say so with a link to it, and draw the dialog without an empty
// body. In both browser link modes.
//
//   TESSARO_BUILD     build folder with host/ and appserver/ (default build/release)
//   TESSARO_CHROMIUM  the browser (default /usr/bin/chromium)
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { visibleDialog } = require("./browser.js");
const { STEP_MS, fileBrowser, startStack } = require("./stack.js");

const REPORT = "Quarterly report\nNorth 1200\nSouth 950\n";
const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

const browser = fileBrowser();

for (const mode of ["websocket", "json"]) {
  test(`a program's picture, style and report reach the browser (${mode})`, { timeout: 240000 }, async () => {
    const { server, host, details } = await startStack(mode);
    await browser.onPage(`files-${mode}`, details, async (page) => {
      const downloaded = page.waitForEvent("download", { timeout: 3 * STEP_MS });
      await page.goto(`${host.url}?program=files`);

      // The program's file handles were served by the module.
      await server.proc.waitFor(/files: created handle 1$/);
      await server.proc.waitFor(new RegExp(`files: wrote ${Buffer.byteLength(REPORT)} bytes$`));
      await server.proc.waitFor(/files: closed 1$/);

      // The report, downloaded from the terminal's user directory.
      const download = await downloaded;
      assert.equal(download.suggestedFilename(), "report.txt");
      assert.match(new URL(download.url()).pathname, /^\/user\/[0-9a-f]{32}\/report\.txt$/);
      assert.equal(fs.readFileSync(await download.path(), "utf8"), REPORT);
      await server.proc.waitFor(/files: shown 1$/);

      // The picture, loaded from the cache URL the module gave for its name.
      const image = page.locator('#images img[data-name="logo"]');
      await image.waitFor({ state: "attached", timeout: STEP_MS });
      const src = await image.getAttribute("src");
      assert.equal(src, "/cache/logo.png");
      await page.waitForFunction((e) => e.complete && e.naturalWidth === 2 && e.naturalHeight === 2,
        await image.elementHandle(), { timeout: STEP_MS });
      const served = await page.request.get(new URL(src, host.url).href);
      assert.equal(served.status(), 200);
      const bytes = await served.body();
      assert.deepEqual([...bytes.subarray(0, 8)], PNG_SIGNATURE);
      assert.equal(bytes.length, fs.statSync(path.join(host.webRoot, "cache/logo.png")).size);
      assert.equal(await image.isVisible(), false, "a named picture is not drawn by itself");

      // The download shows on the page, with a link to the same file.
      const line = page.locator(".download");
      await line.waitFor({ state: "visible", timeout: STEP_MS });
      assert.equal((await line.textContent()).trim(), "Downloaded: report.txt");
      const link = line.getByRole("link", { name: "report.txt" });
      assert.equal(new URL(await link.getAttribute("href"), host.url).href, download.url());

      // The style sheet, its colour rewritten for the browser, applies.
      const dialog = await visibleDialog(page, "Report ready");
      const color = await dialog.locator(".title").evaluate((e) => getComputedStyle(e).color);
      assert.equal(color, "rgb(10, 20, 30)");
      // The dialog holds nothing: its title alone shows.
      assert.equal(await dialog.locator(".body").isVisible(), false);
      assert.equal(await page.locator(".error").count(), 0);
    });
  });
}

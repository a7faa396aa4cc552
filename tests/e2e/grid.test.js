// A grid and a protected text entry end to end, in headless Chromium: the
// stand-in's program "grid" sends a dialog with a text entry whose value is
// encrypted and a grid whose image cells name images as the server knows
// them. The page must show the plain value and the grid with the front-end's
// image URL (an unknown image as an empty cell); the value the user types
// must reach the server, come back as a new row, and the server's question
// for the grid's current column must be answered by the module. In both
// browser link modes.
//
//   TESSARO_BUILD     build folder with host/ and appserver/ (default build/release)
//   TESSARO_CHROMIUM  the browser (default /usr/bin/chromium)
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { visibleDialog } = require("./browser.js");
const { STEP_MS, fileBrowser, hexOf, startStack } = require("./stack.js");

const browser = fileBrowser();

for (const mode of ["websocket", "json"]) {
  test(`the user fills a protected entry and reads it back in the grid (${mode})`, { timeout: 240000 }, async () => {
    const { server, host, details } = await startStack(mode);
    await browser.onPage(`grid-${mode}`, details, async (page) => {
      await page.goto(`${host.url}?program=grid`);
      await server.proc.waitFor(/key exchange: bSuccess 1, AES_256, 256 bytes wrapped, key block 48 bytes/);

      const dialog = await visibleDialog(page, "Protected value");
      const entry = dialog.locator("input.entry");
      await page.waitForFunction((e) => e.value === "Opal-7731", await entry.elementHandle(), { timeout: STEP_MS });

      // The grid as the page shows it: captions, names, and image URLs the
      // module looked up (none for the image it does not have).
      const grid = dialog.locator("table.grid");
      await grid.waitFor({ state: "visible", timeout: STEP_MS });
      const read = () => grid.evaluate((t) => ({
        captions: Array.from(t.tHead.rows[0].cells, (c) => c.textContent),
        rows: Array.from(t.tBodies[0].rows, (r) => Array.from(r.cells, (c) => {
          const img = c.querySelector("img");
          return img ? "img:" + img.getAttribute("src") : c.textContent;
        })),
      }));
      assert.deepEqual(await read(), {
        captions: ["Name", "Image"],
        rows: [["Opal", "img:resources/images/logo.png"], ["Quartz", ""]],
      });
      const image = grid.locator("img").first();
      await page.waitForFunction((i) => i.complete && i.naturalWidth > 0, await image.elementHandle(),
        { timeout: STEP_MS });

      // The typed value reaches the server encrypted, comes back as a row,
      // and the server's column question is answered without the page.
      await entry.fill("Topaz-2468");
      await entry.press("Enter");
      const back = await server.proc.waitFor(/protected value from the client: cipher \[([0-9A-F ]+)\] plain "(.*)"/);
      assert.equal(back[2], "Topaz-2468");
      assert.notEqual(back[1], hexOf("Topaz-2468"));
      await server.proc.waitFor(/grid current column: 1$/);
      await page.waitForFunction((t) => t.tBodies[0].rows.length === 3, await grid.elementHandle(), { timeout: STEP_MS });
      assert.deepEqual((await read()).rows[2], ["Topaz-2468", "img:resources/images/logo.png"]);
      assert.equal(await page.locator(".error").count(), 0);
    });
  });
}

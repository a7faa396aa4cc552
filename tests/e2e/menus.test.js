// A menu bar and a toolbar end to end, in headless Chromium: the stand-in's
// program "menus" shows a dialog with a menu bar (menu "File" with "Open" and
// "Close") and a toolbar with one button. The bars take the heights and the
// places the module's hooks give them; choosing a menu item and clicking the
// toolbar button must each reach the server as the component's event. In
// both browser link modes.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { visibleDialog } = require("./browser.js");
const { STEP_MS, fileBrowser, startStack } = require("./stack.js");

const browser = fileBrowser();

for (const mode of ["websocket", "json"]) {
  test(`the user chooses a menu item and a toolbar button (${mode})`, { timeout: 240000 }, async () => {
    const { server, host, details } = await startStack(mode);
    await browser.onPage(`menus-${mode}`, details, async (page) => {
      await page.goto(`${host.url}?program=menus`);
      const dialog = await visibleDialog(page, "Menus");

      // The bounds the module worked out: the menu bar on top, 22 high; the
      // toolbar below it, 24 high; its button square as high as the toolbar.
      const bounds = (selector) => dialog.locator(selector).first().evaluate((e) => e.dataset.bounds || "");
      const bar = dialog.locator("nav.menubar");
      await bar.waitFor({ state: "visible", timeout: STEP_MS });
      assert.match(await bounds("nav.menubar"), /^0,0,-?\d+,22$/);
      assert.match(await bounds(".toolbar"), /^0,22,-?\d+,24$/);
      assert.equal(await bounds(".toolbar button.tool"), "0,0,24,24");

      // The menu opens on its title and closes once an item is chosen.
      const menu = bar.locator(".menu", { has: page.locator(".title", { hasText: "File" }) });
      const items = menu.locator("[role=menuitem]");
      assert.deepEqual(await items.allTextContents(), ["Open", "Close"]);
      assert.equal(await items.first().isVisible(), false);
      await menu.locator(".title").click();
      await items.filter({ hasText: "Close" }).click();
      await server.proc.waitFor(/menus: action on item 13 \(Close\)$/);
      assert.equal(await items.first().isVisible(), false);
      await menu.locator(".title").click();
      await items.filter({ hasText: "Open" }).click();
      await server.proc.waitFor(/menus: action on item 12 \(Open\)$/);

      await dialog.locator(".toolbar button.tool", { hasText: "Save" }).click();
      await server.proc.waitFor(/menus: click on button 21 \(Save\)$/);
      assert.equal(server.proc.lines.filter((l) => /menus: action on item 12 /.test(l)).length, 1);
      assert.equal(await page.locator(".error").count(), 0);
    });
  });
}

// The program's component tree through the module's hooks, in headless
// Chromium: the stand-in's program "nested" shows a centred dialog with two
// buttons and a centred dialog inside it. The page receives the bounds the
// module worked out for the browser's own viewport (the server's bounds
// never reach it); a click makes the server ask the inner dialog's
// coordinates, which the module answers itself (the page would fail on a
// message it does not know), and then frees the inner dialog. In both link
// modes.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { visibleDialog } = require("./browser.js");
const { STEP_MS, fileBrowser, startStack } = require("./stack.js");

const browser = fileBrowser();

// Little-endian 16-bit values as the stand-in prints reply bytes.
function hex16(values) {
  return values.map((v) => {
    const u = v & 0xffff;
    return [(u & 0xff), (u >> 8)].map((b) => b.toString(16).toUpperCase().padStart(2, "0")).join(" ");
  }).join(" ");
}

// Where the module puts a centred, framed dialog of the server's size.
function centred(viewport, width, height) {
  const at = (area, size) => Math.max(0, Math.trunc(area / 2) - Math.trunc(size / 2));
  return { left: at(viewport.width, width), top: at(viewport.height, height), width: width - 2, height: height + 2 };
}

for (const mode of ["websocket", "json"]) {
  test(`nested dialogs are placed, asked and freed by the module's hooks (${mode})`, { timeout: 240000 }, async () => {
    const { server, host, details } = await startStack(mode);
    await browser.onPage(`components-${mode}`, details, async (page) => {
      await page.goto(`${host.url}?program=nested`);
      await page.waitForFunction((m) => document.body.dataset.mode === m, mode, { timeout: STEP_MS });
      const viewport = await page.evaluate(() => ({ width: window.innerWidth, height: window.innerHeight }));

      const outer = await visibleDialog(page, "Nested dialogs");
      const inner = outer.locator(".dialog", { has: page.locator(".title", { hasText: "Inner dialog" }) });
      await inner.waitFor({ state: "visible", timeout: STEP_MS });
      await outer.locator("button", { hasText: "OK" }).waitFor({ state: "visible", timeout: STEP_MS });
      await outer.locator("button", { hasText: "Cancel" }).waitFor({ state: "visible", timeout: STEP_MS });

      // The module's own bounds, centred in this page's viewport and framed.
      const o = centred(viewport, 300, 200);
      const i = centred(viewport, 200, 100);
      assert.equal(await outer.getAttribute("data-bounds"), `${o.left},${o.top},${o.width},${o.height}`);
      assert.equal(await inner.getAttribute("data-bounds"), `${i.left},${i.top},${i.width},${i.height}`);

      // The click: the server asks the inner dialog's coordinates and gets
      // them from the module (left, top, width, height with the frame,
      // client width and height), then frees the dialog.
      await outer.locator("button", { hasText: "Cancel" }).click();
      const reply = hex16([i.left, i.top, i.width, i.height + 6, i.width, i.height - 28]);
      await server.proc.waitFor(new RegExp(`reply 0xC16E on handle 5 of connection \\d+: \\[${reply}\\]`));
      await inner.waitFor({ state: "detached", timeout: STEP_MS });
      assert.equal(await outer.isVisible(), true);
      assert.equal(await page.locator(".error").count(), 0);
    });
  });
}

// A protected value end to end, in headless Chromium: the stand-in's program
// "protected" opens the key exchange with an RSA key of its own, sends a text
// entry whose value is AES-encrypted under the key block the module returned,
// and decrypts the value the user types back. The page must show the plain
// value, and the stand-in must receive cipher text that opens to what the
// user typed. In both browser link modes.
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
  test(`a protected value reaches the page in the clear and the server encrypted (${mode})`, { timeout: 240000 }, async () => {
    const { server, host, details } = await startStack(mode);
    await browser.onPage(`protected-${mode}`, details, async (page) => {
      await page.goto(`${host.url}?program=protected`);

      // The key exchange: the module wrapped a 48-byte key block in one
      // 256-byte RSA block, and told the page.
      await server.proc.waitFor(/key exchange: bSuccess 1, AES_256, 256 bytes wrapped, key block 48 bytes/);
      await page.waitForFunction(() => document.body.dataset.keyExchange === "done", null, { timeout: STEP_MS });

      // The server sent cipher text; the page shows the plain value.
      const sent = await server.proc.waitFor(/protected value to the client: cipher \[([0-9A-F ]+)\]/);
      assert.equal(sent[1].split(" ").length, 16, "one AES block");
      assert.ok(!sent[1].includes(hexOf("Opal")), "not the plain bytes");
      const dialog = await visibleDialog(page, "Protected value");
      const entry = dialog.locator("input.entry");
      await page.waitForFunction((e) => e.value === "Opal-7731", await entry.elementHandle(), { timeout: STEP_MS });

      // The user's value goes back encrypted under the same key block.
      await entry.fill("Topaz-2468");
      await entry.press("Enter");
      const back = await server.proc.waitFor(/protected value from the client: cipher \[([0-9A-F ]+)\] plain "(.*)"/);
      assert.equal(back[2], "Topaz-2468");
      assert.equal(back[1].split(" ").length, 16);
      assert.notEqual(back[1], hexOf("Topaz-2468"));
      assert.ok(!server.proc.lines.some((l) => /does not decrypt/.test(l)));
      assert.equal(await page.locator(".error").count(), 0);
    });
  });
}

// The main road as a user sees it, in headless Chromium: the stand-in
// application server and the host with the module run on free ports; the
// page shows the stand-in's dialog, its button asks the message box, and the
// answer reaches the stand-in as 0xC16E with nreturn. In both browser link
// modes, once more with the stand-in speaking TLS only, with the application
// server killed, or dropping the program after its idle limit, while the
// program is idle (the page shows the text of connection error 8 without a
// click), and with it down (the page shows "ERR0002: ").
//
//   TESSARO_BUILD     build folder with host/ and appserver/ (default build/release)
//   TESSARO_CHROMIUM  the browser (default /usr/bin/chromium)
// A failing case leaves a screenshot in build/e2e-failure.png (and one named
// after the case beside it).
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { visibleDialog } = require("./browser.js");
const { STEP_MS, fileBrowser, freePort, startHost, startStack, tails } = require("./stack.js");

const browser = fileBrowser();

for (const [mode, tls] of [["websocket", false], ["json", false], ["websocket", true]]) {
  const over = tls ? ", the stand-in speaking TLS only" : "";
  test(`the dialog, its button and the message box reach the stand-in (${mode}${over})`, { timeout: 240000 }, async () => {
    const { server, host, details } = await startStack(mode, tls ? ["--tls"] : []);
    await browser.onPage(`road-${mode}${tls ? "-tls" : ""}`, details, async (page) => {
      await page.goto(host.url);
      await page.waitForFunction((m) => document.body.dataset.mode === m, mode, { timeout: STEP_MS });

      const dialog = await visibleDialog(page, "Stand-in dialog");
      const button = dialog.locator("button", { hasText: "OK" });
      await button.waitFor({ state: "visible", timeout: STEP_MS });

      // Two round trips: Yes (6), then No (7); each answer reaches the stand-in.
      for (const [label, bytes] of [["Yes", "06 00 00 00"], ["No", "07 00 00 00"]]) {
        await button.click();
        const box = page.locator(".messagebox");
        await box.waitFor({ state: "visible", timeout: STEP_MS });
        assert.match(await box.textContent(), /Do you want to go on\?/);
        assert.match(await box.locator("h3").textContent(), /Stand-in/);
        await box.getByRole("button", { name: label }).click();
        await server.proc.waitFor(new RegExp(`reply 0xC16E on handle 1 of connection \\d+: \\[${bytes}\\]`));
        await box.waitFor({ state: "detached", timeout: STEP_MS });
      }
      assert.equal(await page.locator(".error").count(), 0);
      assert.equal(await dialog.isVisible(), true);
    });
  });

  if (tls) continue;

  for (const [how, extra, end] of [
    ["killed", [], (server) => server.proc.child.kill("SIGKILL")],
    // The stand-in's own drop of a silent client, which the tests may ask for.
    ["dropping the idle program", ["--idle-limit", "2"], null],
  ]) {
    test(`an application server ${how} while the program is idle is reported in words (${mode})`, { timeout: 240000 }, async () => {
      const { server, host, details } = await startStack(mode, extra);
      await browser.onPage(`${how.split(" ")[0]}-${mode}`, details, async (page) => {
        await page.goto(host.url);
        await visibleDialog(page, "Stand-in dialog");
        // Nobody clicks: the connection error (code 8) reaches the page by
        // itself, as the text the code stands for.
        if (end) {
          assert.equal(await page.locator(".error").count(), 0);
          end(server);
        }
        const error = page.locator(".error").first();
        await error.waitFor({ state: "visible", timeout: STEP_MS });
        assert.equal((await error.textContent()).trim(), "Communication error: Sync error");
      });
    });
  }

  test(`an application server that is down gives the page "ERR0002: " (${mode})`, { timeout: 240000 }, async () => {
    const nobody = await freePort();  // nothing listens there
    const host = await startHost(mode, nobody);
    await browser.onPage(`down-${mode}`, tails([host.proc]), async (page) => {
      await page.goto(host.url);
      const error = page.locator(".error").first();
      await error.waitFor({ state: "visible", timeout: 2 * STEP_MS });
      const text = await error.textContent();
      assert.ok(text.startsWith("ERR0002: "), `the error reads: ${text}`);
      assert.match(text, new RegExp(`Port = ${nobody}$`));
      assert.equal(await page.locator(".dialog").count(), 0);
    });
  });
}

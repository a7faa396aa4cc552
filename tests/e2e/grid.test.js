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
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { Browser, root } = require("./browser.js");

const build = path.resolve(root, process.env.TESSARO_BUILD || "build/release");
const hostBin = path.join(build, "host/tessaro-host");
const appserverBin = path.join(build, "appserver/tessaro-appserver");
const STEP_MS = 15000;

// A child process whose output lines are kept and can be waited for.
class Proc {
  constructor(name, bin, args) {
    this.name = name;
    this.lines = [];
    this.child = spawn(bin, args, { stdio: ["ignore", "pipe", "pipe"] });
    this.exited = new Promise((resolve) => this.child.on("exit", resolve));
    for (const stream of [this.child.stdout, this.child.stderr]) {
      let pending = "";
      stream.setEncoding("utf8");
      stream.on("data", (chunk) => {
        pending += chunk;
        let nl;
        while ((nl = pending.indexOf("\n")) >= 0) {
          this.lines.push(pending.slice(0, nl));
          pending = pending.slice(nl + 1);
        }
      });
    }
  }
  async waitFor(pattern, ms = STEP_MS) {
    const until = Date.now() + ms;
    for (;;) {
      const seen = this.lines.map((l) => pattern.exec(l)).find(Boolean);
      if (seen) return seen;
      if (this.child.exitCode !== null) throw new Error(`${this.name} exited before a line matching ${pattern}`);
      if (Date.now() > until) throw new Error(`${this.name}: no line matching ${pattern} within ${ms} ms`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  tail(n = 30) {
    return `--- ${this.name} (last ${n} lines)\n` + this.lines.slice(-n).join("\n");
  }
  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill("SIGTERM");
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

const started = [];
const folders = [];
const browser = new Browser();

async function startAppserver() {
  const p = new Proc("tessaro-appserver", appserverBin, ["--port", "0"]);
  started.push(p);
  const m = await p.waitFor(/listening on 127\.0\.0\.1:(\d+)/);
  return { proc: p, port: Number(m[1]) };
}

async function startHost(mode, appserverPort) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tessaro-e2e-"));
  folders.push(dir);
  const config = path.join(dir, "tessaro-host.ini");
  fs.writeFileSync(config, [
    "[TESSARO]", "Port=-1", `root_dir=${dir}/tessaro/`,
    `DisableWebSocket=${mode === "json" ? 1 : 0}`, "",
  ].join("\n"));
  const p = new Proc(`tessaro-host (${mode})`, hostBin,
    ["--config", config, "--appserver-port", String(appserverPort), "--workdir", dir]);
  started.push(p);
  const m = await p.waitFor(/serving on port (\d+)/);
  return { proc: p, url: `http://127.0.0.1:${m[1]}/` };
}

function hexOf(text) {
  return Array.from(Buffer.from(text, "utf8"), (b) => b.toString(16).padStart(2, "0").toUpperCase()).join(" ");
}

before(async () => {
  for (const bin of [hostBin, appserverBin]) {
    assert.ok(fs.existsSync(bin), `${bin} is missing: build the release tree first`);
  }
  await browser.launch();
});

after(async () => {
  await browser.close();
  await Promise.all(started.map((p) => p.stop()));
  for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true });
});

for (const mode of ["websocket", "json"]) {
  test(`the user fills a protected entry and reads it back in the grid (${mode})`, { timeout: 90000 }, async () => {
    const server = await startAppserver();
    const host = await startHost(mode, server.port);
    const details = () => [server.proc, host.proc].map((p) => p.tail()).join("\n");
    await browser.onPage(`grid-${mode}`, details, async (page) => {
      await page.goto(`${host.url}?program=grid`);
      await server.proc.waitFor(/key exchange: bSuccess 1, AES_256, 256 bytes wrapped, key block 48 bytes/);

      const dialog = page.locator(".dialog", { has: page.locator(".title", { hasText: "Protected value" }) });
      await dialog.waitFor({ state: "visible", timeout: STEP_MS });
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

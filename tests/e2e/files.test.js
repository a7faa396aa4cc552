// The program's files end to end, in headless Chromium: the stand-in's
// program "files" sends a picture and a style sheet, writes a report through
// file handles that the module serves in the terminal's user directory, and
// asks for the report to be shown. The page must load the picture from the
// URL the module gave, apply the rewritten style, and download the report
// with the bytes the program wrote. In both browser link modes.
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
const REPORT = "Quarterly report\nNorth 1200\nSouth 950\n";
const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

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
  return { proc: p, url: `http://127.0.0.1:${m[1]}/`, webRoot: `${dir}/tessaro/` };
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
  test(`a program's picture, style and report reach the browser (${mode})`, { timeout: 90000 }, async () => {
    const server = await startAppserver();
    const host = await startHost(mode, server.port);
    const details = () => [server.proc, host.proc].map((p) => p.tail()).join("\n");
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

      // The style sheet, its colour rewritten for the browser, applies.
      const dialog = page.locator(".dialog", { has: page.locator(".title", { hasText: "Report ready" }) });
      await dialog.waitFor({ state: "visible", timeout: STEP_MS });
      const color = await dialog.locator(".title").evaluate((e) => getComputedStyle(e).color);
      assert.equal(color, "rgb(10, 20, 30)");
      assert.equal(await page.locator(".error").count(), 0);
    });
  });
}

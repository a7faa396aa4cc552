// The main road as a user sees it, in headless Chromium: the stand-in
// application server and the host with the module run on free ports; the
// page shows the stand-in's dialog, its button asks the message box, and the
// answer reaches the stand-in as 0xC16E with nreturn. In both browser link
// modes, once more with the stand-in speaking TLS only, with the application
// server killed while the program is idle (the page shows connection error 8
// without a click), and with it down (the page shows "ERR0002: ").
//
//   TESSARO_BUILD     build folder with host/ and appserver/ (default build/release)
//   TESSARO_CHROMIUM  the browser (default /usr/bin/chromium)
// A failing case leaves a screenshot in build/e2e-failure.png (and one named
// after the case beside it).
"use strict";
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const net = require("node:net");
const { spawn } = require("node:child_process");
const { Browser, root } = require("./browser.js");

const build = path.resolve(root, process.env.TESSARO_BUILD || "build/release");
const hostBin = path.join(build, "host/tessaro-host");
const appserverBin = path.join(build, "appserver/tessaro-appserver");
const STEP_MS = 15000;

// A child process whose output lines are kept and can be waited for.
class Proc {
  constructor(name, bin, args, options) {
    this.name = name;
    this.lines = [];
    this.waiters = [];
    this.child = spawn(bin, args, { ...options, stdio: ["ignore", "pipe", "pipe"] });
    this.exited = new Promise((resolve) => this.child.on("exit", resolve));
    for (const stream of [this.child.stdout, this.child.stderr]) {
      let pending = "";
      stream.setEncoding("utf8");
      stream.on("data", (chunk) => {
        pending += chunk;
        let nl;
        while ((nl = pending.indexOf("\n")) >= 0) {
          this.line(pending.slice(0, nl));
          pending = pending.slice(nl + 1);
        }
      });
    }
  }
  line(text) {
    this.lines.push(text);
    this.waiters = this.waiters.filter((w) => {
      const m = w.pattern.exec(text);
      if (m) w.resolve(m);
      return !m;
    });
  }
  waitFor(pattern, ms = STEP_MS) {
    const seen = this.lines.map((l) => pattern.exec(l)).find(Boolean);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = { pattern, resolve };
      this.waiters.push(w);
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`${this.name}: no line matching ${pattern} within ${ms} ms`));
      }, ms);
      this.exited.then((code) => {
        clearTimeout(timer);
        reject(new Error(`${this.name} exited (${code}) before a line matching ${pattern}`));
      });
      const done = w.resolve;
      w.resolve = (m) => { clearTimeout(timer); done(m); };
    });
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

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const started = [];
const folders = [];

async function startAppserver(extra = []) {
  const p = new Proc("tessaro-appserver", appserverBin, ["--port", "0", ...extra]);
  started.push(p);
  const m = await p.waitFor(/listening on 127\.0\.0\.1:(\d+)/);
  return { proc: p, port: Number(m[1]) };
}

// The host in a folder of its own, serving on a port it chooses.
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

const browser = new Browser();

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

function tails(procs) {
  return () => procs.map((p) => p.tail()).join("\n");
}

for (const [mode, tls] of [["websocket", false], ["json", false], ["websocket", true]]) {
  const over = tls ? ", the stand-in speaking TLS only" : "";
  test(`the dialog, its button and the message box reach the stand-in (${mode}${over})`, { timeout: 90000 }, async () => {
    const server = await startAppserver(tls ? ["--tls"] : []);
    const host = await startHost(mode, server.port);
    await browser.onPage(`road-${mode}${tls ? "-tls" : ""}`, tails([server.proc, host.proc]), async (page) => {
      await page.goto(host.url);
      await page.waitForFunction((m) => document.body.dataset.mode === m, mode, { timeout: STEP_MS });

      const dialog = page.locator(".dialog", { has: page.locator(".title", { hasText: "Stand-in dialog" }) });
      await dialog.waitFor({ state: "visible", timeout: STEP_MS });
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

  test(`an application server killed while the program is idle is reported at once (${mode})`, { timeout: 90000 }, async () => {
    const server = await startAppserver();
    const host = await startHost(mode, server.port);
    await browser.onPage(`killed-${mode}`, tails([server.proc, host.proc]), async (page) => {
      await page.goto(host.url);
      const dialog = page.locator(".dialog", { has: page.locator(".title", { hasText: "Stand-in dialog" }) });
      await dialog.waitFor({ state: "visible", timeout: STEP_MS });
      assert.equal(await page.locator(".error").count(), 0);
      // Nobody clicks: the connection error (code 8) reaches the page by itself.
      server.proc.child.kill("SIGKILL");
      const error = page.locator(".error").first();
      await error.waitFor({ state: "visible", timeout: STEP_MS });
      assert.equal((await error.textContent()).trim(), "8");
    });
  });

  test(`an application server that is down gives the page "ERR0002: " (${mode})`, { timeout: 90000 }, async () => {
    const nobody = await freePort();  // nothing listens there
    const host = await startHost(mode, nobody);
    await browser.onPage(`down-${mode}`, tails([host.proc]), async (page) => {
      await page.goto(host.url);
      const error = page.locator(".error").first();
      await error.waitFor({ state: "visible", timeout: 30000 });
      const text = await error.textContent();
      assert.ok(text.startsWith("ERR0002: "), `the error reads: ${text}`);
      assert.match(text, new RegExp(`Port = ${nobody}$`));
      assert.equal(await page.locator(".dialog").count(), 0);
    });
  });
}

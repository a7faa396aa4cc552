// The processes of an end-to-end case: the stand-in application server and
// the host with the module, each on a free port, with their output lines
// kept and waited for. Everything started is stopped after the test file's
// cases, together with the file's browser.
"use strict";
const { before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const net = require("node:net");
const { spawn } = require("node:child_process");
const { Browser, STEP_MS, root } = require("./browser.js");

const build = path.resolve(root, process.env.TESSARO_BUILD || "build/release");
const hostBin = path.join(build, "host/tessaro-host");
const appserverBin = path.join(build, "appserver/tessaro-appserver");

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
      const w = { pattern };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`${this.name}: no line matching ${pattern} within ${ms} ms`));
      }, ms);
      w.resolve = (m) => { clearTimeout(timer); resolve(m); };
      this.waiters.push(w);
      this.exited.then((code) => {
        clearTimeout(timer);
        reject(new Error(`${this.name} exited (${code}) before a line matching ${pattern}`));
      });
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

const started = [];
const folders = [];

function checkBuilt() {
  for (const bin of [hostBin, appserverBin]) {
    assert.ok(fs.existsSync(bin), `${bin} is missing: build the release tree first`);
  }
}

// A port on which nothing listens.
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
    ["--config", config, "--appserver-port", String(appserverPort)]);
  started.push(p);
  const m = await p.waitFor(/serving on port (\d+)/);
  return { proc: p, url: `http://127.0.0.1:${m[1]}/`, webRoot: `${dir}/tessaro/` };
}

// The stand-in (with extra arguments) and a host in the given link mode
// talking to it; details() gives the last lines of both, for a failure.
async function startStack(mode, extra = []) {
  const server = await startAppserver(extra);
  const host = await startHost(mode, server.port);
  return { server, host, details: tails([server.proc, host.proc]) };
}

function tails(procs) {
  return () => procs.map((p) => p.tail()).join("\n");
}

async function stopAll() {
  await Promise.all(started.map((p) => p.stop()));
  for (const dir of folders) fs.rmSync(dir, { recursive: true, force: true });
}

// The browser of a test file: launched before its cases once the binaries
// are there; closed after them, with every process stopped.
function fileBrowser() {
  const browser = new Browser();
  before(async () => {
    checkBuilt();
    await browser.launch();
  });
  after(async () => {
    await browser.close();
    await stopAll();
  });
  return browser;
}

// Bytes as the stand-in prints them: upper-case hex, separated by spaces.
function hexOf(text) {
  return Array.from(Buffer.from(text, "utf8"), (b) => b.toString(16).padStart(2, "0").toUpperCase()).join(" ");
}

module.exports = {
  STEP_MS, Proc, checkBuilt, fileBrowser, freePort, hexOf, startAppserver, startHost, startStack, stopAll, tails,
};

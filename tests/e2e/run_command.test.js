// The run command (tools/run.sh) as a user meets it. It prints the address
// to open. Its demo, left alone past the stand-in's own idle limit, still
// answers OK with the message box. A user stops it with Ctrl+C in its
// terminal, which signals every process of the terminal's foreground group,
// or a SIGINT to the command alone: either way the host stops first, with the
// stand-in still serving its open program, and the stand-in after it: a
// stand-in gone first would end the program under the host's feet.
// The command runs on build/release, as a user's does.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { root, visibleDialog } = require("./browser.js");
const { STEP_MS, Proc, fileBrowser, freePort } = require("./stack.js");

const browser = fileBrowser();

// Whether a process lives (a zombie counts as gone).
function alive(pid) {
  try {
    return !/^\S+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}

// The pid of the running program named comm among the descendants of pid.
function descendant(pid, comm) {
  const children = fs.readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").trim().split(/\s+/).filter(Boolean);
  for (const child of children.map(Number)) {
    try {
      if (fs.readFileSync(`/proc/${child}/comm`, "utf8").trim() === comm) return child;
    } catch {
      continue;
    }
    const deeper = descendant(child, comm);
    if (deeper) return deeper;
  }
  return 0;
}

// The run command started as from a terminal, on a port the system chooses;
// it is ready once it has printed the address to open, which names the port
// the host serves on. Its processes all end with stop().
async function startRunCommand() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tessaro-run-"));
  const config = path.join(dir, "tessaro-host.ini");
  fs.writeFileSync(config, ["[TESSARO]", "Port=-1", `root_dir=${dir}/tessaro/`, ""].join("\n"));
  // Its own process group, as a command started in a terminal has.
  const run = new Proc("tools/run.sh", "bash", [path.join(root, "tools/run.sh")], {
    cwd: root,
    detached: true,
    env: { ...process.env, TESSARO_CONFIG: config, APPSERVER_PORT: String(await freePort()) },
  });
  let standIn = 0;
  // Ctrl+C as a user stops it; what is left after a while is killed, the
  // stand-in too, which runs in a session of its own and would otherwise
  // hold the command's output open.
  const stop = async () => {
    const signal = (pid, name) => {
      try {
        process.kill(pid, name);
      } catch {
        // gone already
      }
    };
    signal(-run.child.pid, "SIGINT");
    let timer;
    await Promise.race([run.exited, new Promise((r) => { timer = setTimeout(r, STEP_MS); })]);
    clearTimeout(timer);
    signal(-run.child.pid, "SIGKILL");
    if (standIn && alive(standIn)) signal(standIn, "SIGKILL");
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    // The command first checks the packages and the build: both done.
    const m = await run.waitFor(/serving on port (\d+)/, 4 * STEP_MS);
    standIn = descendant(run.child.pid, "tessaro-appserv");
    const url = `http://localhost:${m[1]}/`;
    await run.waitFor(new RegExp(`^tessaro: open ${url.replace(/[./]/g, "\\$&")} in a browser`));
    return { run, url, standIn, details: () => run.tail(60), stop };
  } catch (e) {
    e.message += `\n${run.tail(60)}`;
    await stop();
    throw e;
  }
}

for (const [name, way, signal] of [
  ["terminal", "Ctrl+C in its terminal", (run) => process.kill(-run.child.pid, "SIGINT")],
  ["command", "a SIGINT to the command alone", (run) => process.kill(run.child.pid, "SIGINT")],
]) {
  test(`the run command stops the host before the stand-in (${way})`, { timeout: 240000 }, async () => {
    const { run, url, details, stop } = await startRunCommand();
    try {
      await browser.onPage(`run-command-${name}`, details, async (page) => {
        await page.goto(url);
        await visibleDialog(page, "Stand-in dialog");
        const host = descendant(run.child.pid, "tessaro-host");
        const standIn = descendant(run.child.pid, "tessaro-appserv");
        assert.ok(host && standIn, `the host (${host}) and the stand-in (${standIn}) run under the command`);
        signal(run);
        // The stand-in serves on until the host is gone.
        const until = Date.now() + STEP_MS;
        while (alive(host) && Date.now() < until) {
          assert.ok(alive(standIn), `the stand-in ended while the host still ran\n${details()}`);
          await new Promise((r) => setTimeout(r, 2));
        }
        assert.ok(!alive(host), "the host stopped");
        const code = await Promise.race([run.exited, new Promise((r) => setTimeout(() => r("running"), STEP_MS))]);
        assert.notEqual(code, "running", "the command ends");
        assert.ok(!alive(standIn), "the stand-in stopped with the command");
        assert.ok(run.lines.some((l) => l.includes("tessaro-host: stopping")), details());
        assert.ok(!run.lines.some((l) => /server closed the connection/.test(l)),
          `no program lost its server before the host stopped\n${details()}`);
      });
    } finally {
      await stop();
    }
  });
}

// The stand-in alone drops a client silent for this long; the run command's
// must keep a page left open for at least an hour.
const STANDIN_IDLE_LIMIT_S = 60;
const RUN_IDLE_LIMIT_S = 3600;

test("the run command's demo left alone past the stand-in's own idle limit still opens the message box", { timeout: 300000 }, async () => {
  const { run, url, standIn, details, stop } = await startRunCommand();
  try {
    const args = fs.readFileSync(`/proc/${standIn}/cmdline`, "utf8").split("\0");
    const limit = Number(args[args.indexOf("--idle-limit") + 1]);
    assert.ok(args.includes("--idle-limit") && limit >= RUN_IDLE_LIMIT_S,
      `the stand-in keeps an idle program at least an hour: ${args.join(" ")}`);
    await browser.onPage("run-command-idle", details, async (page) => {
      await page.goto(url);
      const dialog = await visibleDialog(page, "Stand-in dialog");
      const button = dialog.locator("button", { hasText: "OK" });
      const box = page.locator(".messagebox");
      // The stand-in's last answer, then nothing for longer than its own limit.
      await button.click();
      await box.getByRole("button", { name: "Yes" }).click();
      await run.waitFor(/reply 0xC16E on handle 1 of connection \d+: \[06 00 00 00\]/);
      await page.waitForTimeout((STANDIN_IDLE_LIMIT_S + 5) * 1000);
      assert.equal(await page.locator(".error").count(), 0, "no error while the page sat idle");
      await button.click();
      await box.waitFor({ state: "visible", timeout: STEP_MS });
      await box.getByRole("button", { name: "No" }).click();
      await run.waitFor(/reply 0xC16E on handle 1 of connection \d+: \[07 00 00 00\]/);
      assert.equal(await page.locator(".error").count(), 0);
    });
  } finally {
    await stop();
  }
});

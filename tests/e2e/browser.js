// Headless Chromium for the end-to-end tests: one browser with a fresh
// profile per test file, and a page per case that leaves a screenshot and
// the page's console behind when the case fails.
"use strict";
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const root = path.resolve(__dirname, "../..");
const chromiumBin = process.env.TESSARO_CHROMIUM || "/usr/bin/chromium";
const screenshots = path.join(root, "build");
// A step waits for what it checks; the bound is a safety net that a loaded
// two-core machine stays far inside.
const STEP_MS = 30000;

class Browser {
  async launch() {
    if (!fs.existsSync(chromiumBin)) throw new Error(`${chromiumBin} is missing: install chromium first`);
    this.profile = fs.mkdtempSync(path.join(os.tmpdir(), "tessaro-e2e-profile-"));
    this.context = await chromium.launchPersistentContext(this.profile, {
      executablePath: chromiumBin,
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
  }

  async close() {
    if (this.context) await this.context.close();
    if (this.profile) fs.rmSync(this.profile, { recursive: true, force: true });
  }

  // Runs body(page) on a new page; on failure the error gains the
  // screenshot's path, the page's console and what details() returns.
  async onPage(name, details, body) {
    const page = await this.context.newPage();
    const consoleLines = [];
    page.on("console", (m) => consoleLines.push(`[${m.type()}] ${m.text()}`));
    page.on("pageerror", (e) => consoleLines.push(`[pageerror] ${e.message}`));
    try {
      await body(page);
      const errors = consoleLines.filter((l) => l.startsWith("[pageerror]"));
      if (errors.length) throw new Error("the page raised: " + errors.join("; "));
    } catch (e) {
      fs.mkdirSync(screenshots, { recursive: true });
      const file = path.join(screenshots, `e2e-failure-${name}.png`);
      await page.screenshot({ path: file, fullPage: true }).catch(() => {});
      if (fs.existsSync(file)) fs.copyFileSync(file, path.join(screenshots, "e2e-failure.png"));
      e.message += `\nscreenshot: ${file}\n--- page console\n${consoleLines.join("\n")}\n${details()}`;
      throw e;
    } finally {
      await page.close();
    }
  }
}

// The dialog whose title reads title, once it is visible.
async function visibleDialog(page, title) {
  const dialog = page.locator(".dialog", { has: page.locator(".title", { hasText: title }) });
  await dialog.waitFor({ state: "visible", timeout: STEP_MS });
  return dialog;
}

module.exports = { Browser, STEP_MS, root, visibleDialog };

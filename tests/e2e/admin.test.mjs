// The operator admin pages in headless Chromium against the real headless admin program in demo
// mode: sign-in with the printed demo code through the login page, the records screens, a
// suspension and a saved gift rule, the English switch, and sign-out. Screenshots go to artifacts/.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.FRAGTIDE_BUILD_DIR || path.join(here, "..", "..", "build");
const program = path.join(build, "apps", "mirvo-admin-service");

let service;
let dataDir;
let code;
let browser;
let ARTIFACTS;

function freePort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function demoCode(child) {
  return new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const match = /^demo code: (\S+)$/m.exec(text);
      if (match) resolve(match[1]);
    });
    child.on("exit", (status) => reject(new Error(`admin service exited with ${status}`)));
  });
}

before(async () => {
  const port = await freePort();
  dataDir = mkdtempSync(path.join(tmpdir(), "mirvo-admin-e2e-"));
  service = spawn(program, ["--demo"], {
    env: { ...process.env, MIRVO_ADMIN_PORT: String(port), MIRVO_ADMIN_DATA_DIR: dataDir },
    stdio: ["ignore", "pipe", "inherit"],
  });
  code = await demoCode(service);
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    try {
      if ((await fetch(`${base}/admin/auth/status`)).ok) break;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  // The browser's host guard admits only the service under test: here, the admin service.
  process.env.BASE_URL = base;
  const support = await import("./support/browser.mjs");
  ARTIFACTS = support.ARTIFACTS;
  browser = await support.Browser.start();
});

after(async () => {
  if (browser) await browser.close();
  if (service) service.kill("SIGTERM");
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

async function seeText(page, selector, expected) {
  await page.waitForFunction(
    ([sel, want]) => document.querySelector(sel)?.textContent.trim() === want,
    [selector, String(expected)],
    { timeout: 8000 },
  );
}

test("demo sign-in through the page, the records screens, English and sign-out", async () => {
  const base = process.env.BASE_URL;
  const page = await browser.newPage();
  await page.goto(`${base}/admin/login`);
  await page.locator("#demo-section").waitFor({ state: "visible" });
  assert.equal(await page.locator("#google-section").isHidden(), true);
  await page.screenshot({ path: path.join(ARTIFACTS, "admin-login.png") });

  // A wrong code is refused with the page's message, and the right one still works afterwards.
  browser.expectRefusal(401, "/admin/auth/demo");
  await page.fill("#demo-code", "wrong-code");
  await page.click("#demo-submit");
  await seeText(page, "#login-error", "運営者の本人認証と権限確認が必要です");
  await page.fill("#demo-code", code);
  await page.click("#demo-submit");
  await page.waitForURL(`${base}/admin`);
  await seeText(page, "#overview-registered", "3");
  await seeText(page, "#overview-sessions", "12");
  await seeText(page, "#identity-label", "ローカルデモ閲覧・本人未認証");
  await page.screenshot({ path: path.join(ARTIFACTS, "admin-overview.png") });

  // Users: search, details, suspension.
  await page.click("[data-tab=users]");
  await page.waitForFunction(() => document.querySelectorAll("#user-rows tr").length === 3);
  await page.fill("#user-query", "デモ配信者 a");
  await page.click("#user-search button");
  await page.waitForFunction(() => document.querySelectorAll("#user-rows tr").length === 1);
  await page.click("#user-rows tr");
  await page.locator("#user-detail").waitFor({ state: "visible" });
  await page.fill("#suspend-reason", "確認のため");
  await page.click("#suspend");
  await seeText(page, "#user-rows tr td:nth-child(4)", "suspended");
  await page.screenshot({ path: path.join(ARTIFACTS, "admin-users.png") });

  // Gifts: a new rule is saved and listed.
  await page.click("[data-tab=gifts]");
  await page.fill("#gift-key", "e2e-lion");
  await page.fill("#gift-name", "ライオン");
  await page.selectOption("#gift-action", "kills_plus");
  await page.fill("#gift-amount", "5");
  await page.click("#gift-form button[type=submit]");
  await seeText(page, "#gift-rows tr td:first-child", "e2e-lion");

  // The audit log shows what was done, newest first.
  await page.click("[data-tab=audit]");
  await seeText(page, "#audit-rows tr td:nth-child(3)", "demo.gift.save");
  await page.screenshot({ path: path.join(ARTIFACTS, "admin-audit.png") });

  // English switch.
  await page.click("[data-mirvo-lang=en]");
  await seeText(page, "[data-tab=overview]", "Overview");
  await page.click("[data-mirvo-lang=ja]");
  await seeText(page, "[data-tab=overview]", "概要");

  // Sign-out ends the session: the admin page is refused afterwards.
  await page.click("#logout");
  await page.waitForURL(`${base}/admin/login`);
  const again = await browser.context.request.get(`${base}/api/admin/session`);
  assert.equal(again.status(), 401);
  browser.check();
});

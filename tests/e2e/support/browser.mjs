// Headless Chromium (Debian's /usr/bin/chromium) driven through playwright-core, with guards
// that every browser test needs: any console error or uncaught page error fails the test, and so
// does any request to a host other than the service under test. A test that provokes a refusal
// on purpose announces it with expectRefusal(), which admits exactly one matching network error.
import { mkdtempSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const BASE_URL = process.env.BASE_URL || "http://127.0.0.1:8799";
export const ARTIFACTS = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "artifacts");

const CHROMIUM_ARGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

const REFUSAL = /^Failed to load resource: the server responded with a status of (\d{3})/;

export class Browser {
  static async start() {
    const profile = mkdtempSync(path.join(tmpdir(), "fragtide-e2e-"));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: { width: 1440, height: 900 },
      locale: "ja-JP",
      timezoneId: "UTC",
    });
    const browser = new Browser(context, profile);
    await context.route("**/*", (route) => browser.#guardHost(route));
    for (const page of context.pages()) browser.watch(page);
    context.on("page", (page) => browser.watch(page));
    return browser;
  }

  constructor(context, profile) {
    this.context = context;
    this.profile = profile;
    this.problems = [];
    this.allowed = [];   // [{status, path}] refusals a test is about to provoke
    mkdirSync(ARTIFACTS, { recursive: true });
  }

  #guardHost(route) {
    const url = new URL(route.request().url());
    const service = new URL(BASE_URL);
    if (url.host !== service.host) {
      this.problems.push(`request to a foreign host: ${url.href}`);
      return route.abort("blockedbyclient");
    }
    return route.continue();
  }

  watch(page) {
    page.on("pageerror", (error) => this.problems.push(`page error on ${page.url()}: ${error.message}`));
    page.on("console", (message) => {
      if (message.type() !== "error") return;
      const refusal = REFUSAL.exec(message.text());
      if (refusal) {
        const at = new URL(message.location().url || "http://invalid/").pathname;
        const index = this.allowed.findIndex((a) => a.status === Number(refusal[1]) && a.path === at);
        if (index >= 0) {
          this.allowed.splice(index, 1);
          return;
        }
      }
      this.problems.push(`console error on ${page.url()}: ${message.text()} (${message.location().url || "?"})`);
    });
  }

  // The next network error for `status` at `path` is expected (a refusal the test provokes).
  expectRefusal(status, pathname) {
    this.allowed.push({ status, path: pathname });
  }

  // Like expectRefusal, for a refusal that only a race provokes; the next check() forgets it.
  tolerateRefusal(status, pathname) {
    this.allowed.push({ status, path: pathname, optional: true });
  }

  async newPage(options = {}) {
    const page = await this.context.newPage();
    if (options.viewport) await page.setViewportSize(options.viewport);
    return page;
  }

  // Fails with every problem seen so far; clears them so that one fault is reported once.
  check() {
    const problems = this.problems.splice(0);
    this.allowed = this.allowed.filter((a) => !a.optional);
    if (problems.length) throw new Error(`browser problems:\n${problems.join("\n")}`);
  }

  screenshotPath(name) {
    return path.join(ARTIFACTS, `${name}.png`);
  }

  async close() {
    await this.context.close();
    rmSync(this.profile, { recursive: true, force: true });
  }
}

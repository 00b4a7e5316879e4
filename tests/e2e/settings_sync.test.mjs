// The cloud account in a real browser against the real service and the fake cloud project:
// sign-up from the login page, the confirmation page (no desktop window here, so it says how to
// return), cloud login into the sync screen, and the sync screen reconciling a conflict with
// another device each of the three ways, then the cloud logout. The steps share one browser and
// one account and run in order. The service under test is shared by every file: the first profile
// to log in becomes the receivers' owner, which the creator pages expect to be theirs, so this
// file's name keeps it after them.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { BASE_URL, Browser } from "./support/browser.mjs";
import { cloudSnapshot, confirmAddress, otherDeviceSaves } from "./support/fake_cloud.mjs";

const EMAIL = `cloud-${Date.now()}@example.test`;
const PASSWORD = "cloud password 42";
const NAME = "クラウド配信者";

let browser;
let page;

async function me() {
  const answer = await browser.context.request.get(`${BASE_URL}/api/me`);
  assert.equal(answer.status(), 200);
  return answer.json();
}

// Another device renames the account's settings: the cloud no longer matches this PC.
async function conflict(name) {
  await otherDeviceSaves(EMAIL, PASSWORD, (document) => {
    document.profile.display_name = name;
  });
}

// Opens the sync screen and waits until both sides are shown.
async function openSyncScreen(expectCloudName) {
  await page.goto(`${BASE_URL}/cloud-setup`);
  await page.locator("#compare").waitFor();
  await page.waitForFunction(
    (name) => document.querySelector("#cloud-summary")?.textContent.includes(name),
    expectCloudName,
  );
}

async function resolve(choice, screenshot) {
  await page.locator(`input[name="choice"][value="${choice}"]`).check();
  await page.locator("#confirmed").check();
  if (screenshot) await page.screenshot({ path: browser.screenshotPath(screenshot), fullPage: true });
  await Promise.all([page.waitForURL(`${BASE_URL}/dashboard`), page.locator("#sync-submit").click()]);
}

before(async () => {
  browser = await Browser.start();
  page = await browser.newPage();
});

after(async () => {
  if (browser) await browser.close();
});

test("login page: a cloud sign-up sends the confirmation and keeps the browser logged out", async () => {
  await page.goto(`${BASE_URL}/login`);
  await page.locator("#cloud-tab-register").click();
  await page.locator("#cloud-name").fill(NAME);
  await page.locator("#cloud-email").fill(EMAIL);
  await page.locator("#cloud-password").fill(PASSWORD);
  await page.locator("#cloud-submit").click();
  await page.waitForFunction(() => document.querySelector("#cloud-message")?.textContent.includes("確認メール"));
  await page.screenshot({ path: browser.screenshotPath("cloud-signup"), fullPage: true });
  assert.equal((await browser.context.request.get(`${BASE_URL}/api/me`)).status(), 401);

  // Before the address is confirmed the cloud login says so.
  await page.locator("#cloud-tab-login").click();
  await page.locator("#cloud-email").fill(EMAIL);
  await page.locator("#cloud-password").fill(PASSWORD);
  browser.expectRefusal(403, "/api/cloud/auth/login");
  await page.locator("#cloud-submit").click();
  await page.waitForFunction(() => document.querySelector("#cloud-error")?.textContent.includes("確認メール"));
  browser.check();
});

test("confirmation page: without the desktop window it tells how to return", async () => {
  await confirmAddress(EMAIL);
  await page.goto(`${BASE_URL}/auth/email-confirmed`);
  browser.expectRefusal(503, "/api/cloud/return-to-app");
  await page.locator("#return-to-app").click();
  await page.waitForFunction(() => document.querySelector("#return-error")?.textContent.includes("Windowsアプリを起動"));
  await page.screenshot({ path: browser.screenshotPath("cloud-email-confirmed"), fullPage: true });
  browser.check();
});

test("cloud login opens the sync screen; uploading makes the profile ready", async () => {
  await page.goto(`${BASE_URL}/login?email_confirmation=returned`);
  assert.ok(await page.locator("#cloud-returned").isVisible());
  await page.locator("#cloud-email").fill(EMAIL);
  await page.locator("#cloud-password").fill(PASSWORD);
  await Promise.all([page.waitForURL(`${BASE_URL}/cloud-setup`), page.locator("#cloud-submit").click()]);
  await page.locator("#compare").waitFor();
  assert.ok(await page.locator("#choice-download").isDisabled(), "nothing in the cloud to download yet");
  assert.match(await page.locator("#local-summary").innerText(), new RegExp(NAME));
  await resolve("upload", "cloud-setup-first");
  const state = await me();
  assert.equal(state.auth_mode, "cloud");
  assert.equal(state.email, EMAIL);
  assert.deepEqual([state.cloud.ready, state.cloud.pending], [true, false]);
  // The dashboard shows the linked profile's state, with the way back to the sync screen.
  await page.waitForFunction(() => document.querySelector("#cloud-state")?.textContent === "クラウド同期済み");
  assert.equal(await page.locator("#cloud-state").getAttribute("href"), "/cloud-setup");
  browser.check();
});

test("a conflict resolved by downloading takes the other device's settings", async () => {
  await conflict("別の端末の名前");
  await openSyncScreen("別の端末の名前");
  await resolve("download", "cloud-setup-conflict");
  assert.equal((await me()).name, "別の端末の名前");
  browser.check();
});

test("a conflict resolved by uploading keeps this PC's settings in the cloud", async () => {
  await conflict("上書きされる名前");
  await openSyncScreen("上書きされる名前");
  await resolve("upload");
  assert.equal((await me()).name, "別の端末の名前");
  assert.equal((await cloudSnapshot(EMAIL, PASSWORD)).profile.display_name, "別の端末の名前");
  browser.check();
});

test("a conflict resolved by importing an old local profile takes its settings", async () => {
  const oldEmail = `old-${Date.now()}@example.test`;
  const registered = await fetch(`${BASE_URL}/api/auth/register`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: oldEmail, password: "old password 42", name: "旧プロフィール" }),
  });
  assert.equal(registered.status, 200);
  await conflict("三台目の名前");
  await openSyncScreen("三台目の名前");
  await page.locator('input[name="choice"][value="import_local"]').check();
  await page.locator("#old-email").fill(oldEmail);
  await page.locator("#old-password").fill("old password 42");
  await page.locator("#preview").click();
  await page.waitForFunction(() => document.querySelector("#old-summary")?.textContent.includes("旧プロフィール"));
  await resolve("import_local", "cloud-setup-import");
  assert.equal((await me()).name, "旧プロフィール");
  assert.equal((await cloudSnapshot(EMAIL, PASSWORD)).profile.display_name, "旧プロフィール");
  browser.check();
});

test("logging out of the cloud profile ends its cloud session and its live reception", async () => {
  const answer = await browser.context.request.post(`${BASE_URL}/api/auth/logout`, {
    headers: { Origin: BASE_URL },
    data: {},
  });
  assert.equal(answer.status(), 200);
  const body = await answer.json();
  assert.equal(body.cloud_revoked, true);
  assert.equal((await browser.context.request.get(`${BASE_URL}/api/me`)).status(), 401);
  browser.check();
});

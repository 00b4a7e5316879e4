// The gift catalog screen of the dashboard in a real browser: the list fetched through the
// service from the local TikTok stand-in, pictures served by /gift-image/, search by any name, a
// display name and its refusal, the picture compare side by side, an observation, the refused
// manual refresh with its wait, and the refresh interval. The steps share one page and run in
// order.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { BASE_URL, Browser } from "./support/browser.mjs";
import { GIFTS } from "./support/fake_tiktok.mjs";

const EMAIL = `catalog-${Date.now()}@example.test`;

let browser;
let dash;

const visibleItems = () => dash.locator("#catalog-list .catalog-item");

async function openGift(id) {
  await dash.locator(`#catalog-list .catalog-item[data-gift-id="${id}"] button`).click();
  await dash.locator("#gift-dialog[open]").waitFor();
}

// Types a search and waits until the list shows `count` gifts.
async function search(text, count) {
  await dash.locator("#catalog-search").fill(text);
  await dash.waitForFunction((n) => document.querySelectorAll("#catalog-list .catalog-item").length === n, count);
}

before(async () => {
  browser = await Browser.start();
  const answer = await browser.context.request.post(`${BASE_URL}/api/auth/register`, {
    data: { email: EMAIL, password: "catalog password 1", name: "Catalog Tester" },
  });
  assert.equal(answer.status(), 200);
  dash = await browser.newPage();
});

after(async () => {
  if (browser) await browser.close();
});

test("the dashboard shows every gift of the fetched list with its picture", async () => {
  await dash.goto(`${BASE_URL}/dashboard`);
  await dash.locator("#catalog-state[data-state=ready]").waitFor({ timeout: 15000 });
  assert.equal(await dash.locator("#catalog-count").innerText(), String(GIFTS.length));
  assert.equal(await visibleItems().count(), GIFTS.length);
  assert.equal(await dash.locator("#catalog-error").isVisible(), false);
  // Every picture comes from the service's cache route and decodes (pictures load lazily, once
  // the panel is on screen).
  await dash.locator("#catalog-panel").scrollIntoViewIfNeeded();
  await dash.waitForFunction(() => {
    const images = [...document.querySelectorAll("#catalog-list img")];
    return images.length > 0 && images.every((img) => img.complete && img.naturalWidth > 0);
  }, null, { timeout: 15000 });
  const sources = await dash.locator("#catalog-list img").evaluateAll((imgs) => imgs.map((img) => new URL(img.src).pathname));
  assert.ok(sources.every((path) => /^\/gift-image\/[0-9a-f]{64}$/.test(path)), sources.join(" "));
  browser.check();
});

test("a display name: refused without Japanese, then saved, shown and searchable", async () => {
  await openGift("5655");
  assert.equal(await dash.locator("#name-ja").inputValue(), "");
  await dash.locator("#name-ja").fill("Rose");
  browser.expectRefusal(400, "/api/gift-catalog/5655/display-name");
  await dash.locator("#name-form button[type=submit]").click();
  await dash.locator("#name-ja-error:not([hidden])").waitFor();
  assert.equal((await dash.locator("#name-ja-error").innerText()).trim(),
    "日本語表示名は日本語を含む1〜80文字で入力してください。");
  assert.equal(await dash.locator("#name-ja").getAttribute("aria-invalid"), "true");

  await dash.locator("#name-ja").fill("バラ");
  await dash.locator("#name-note").fill("ギフト一覧で確認");
  await dash.locator("#name-form button[type=submit]").click();
  await dash.locator("#name-ok", { hasText: "表示名を保存しました" }).waitFor();
  assert.equal(await dash.locator("#gift-dialog-title").innerText(), "バラ");
  assert.equal(await dash.locator("#gift-dialog-original").innerText(), "Rose");
  await dash.locator("#gift-dialog-close").click();

  await search("バラ", 1);
  assert.equal(await visibleItems().first().locator(".c-display").innerText(), "バラ");
  await search("heart", 2);
  await search("rose", 1);  // the provider's name still finds it
  assert.equal(await visibleItems().first().getAttribute("data-gift-id"), "5655");
  await search("zzz", 0);
  assert.equal(await dash.locator("#catalog-empty").isVisible(), true);
  await search("", GIFTS.length);
  browser.check();
});

test("the picture compare shows the stored picture beside the fresh copy; a second compare must wait", async () => {
  await openGift("5487");
  await dash.locator("#compare-run").click();
  await dash.locator("#compare:not([hidden])").waitFor();
  await dash.waitForFunction(() => ["compare-before", "compare-after"].every((id) => {
    const img = document.getElementById(id);
    return !img.hidden && img.complete && img.naturalWidth > 0;
  }));
  assert.equal((await dash.locator("#compare-result").innerText()).trim(), "画像は変わっていません。");
  await dash.locator("#gift-dialog").screenshot({ path: browser.screenshotPath("gift-catalog-compare") });

  browser.expectRefusal(400, "/api/gift-catalog/5487/compare-image");
  await dash.locator("#compare-run").click();
  await dash.locator("#compare-error", { hasText: "同じ画像の再取得は60秒空けてください" }).waitFor();
  browser.check();
});

test("an observation is recorded against the current picture and marked on the list", async () => {
  await dash.locator("#seen-id").fill("5487");
  await dash.locator("#seen-name").fill("指ハート");
  await dash.locator("#seen-context").fill("配信A 21時");
  browser.expectRefusal(400, "/api/gift-catalog/5487/observation");
  await dash.locator("#seen-form button[type=submit]").click();
  await dash.locator("#seen-id-error:not([hidden])").waitFor();

  await dash.locator("#seen-identity").check();
  await dash.locator("#seen-image").check();
  await dash.locator("#seen-form button[type=submit]").click();
  await dash.locator("#seen-ok", { hasText: "記録しました" }).waitFor();
  assert.equal((await dash.locator("#seen-current-state").innerText()).trim(), "現在の記録");
  await dash.locator("#gift-dialog-close").click();
  const badge = dash.locator('#catalog-list .catalog-item[data-gift-id="5487"] .c-seen');
  assert.equal((await badge.innerText()).trim(), "確認記録あり");
  browser.check();
});

test("a manual refresh right after another attempt shows the wait; the interval is checked and saved", async () => {
  // The first click fetches when the last attempt is old enough (other tests may have opened the
  // dashboard long before); a click right after an attempt is refused with the wait.
  await dash.locator("#catalog-refresh").click();
  await dash.waitForFunction(() => !document.getElementById("catalog-wait").hidden ||
    (document.getElementById("catalog-state").dataset.state === "ready" && !document.getElementById("catalog-refresh").disabled));
  if (await dash.locator("#catalog-wait").isHidden()) await dash.locator("#catalog-refresh").click();
  await dash.locator("#catalog-wait:not([hidden])").waitFor();
  const seconds = Number(await dash.locator("#catalog-wait-seconds").innerText());
  assert.ok(seconds > 0 && seconds <= 60, String(seconds));
  assert.equal(await dash.locator("#catalog-refresh").isDisabled(), true);

  await dash.locator("#catalog-interval").fill("299");
  browser.expectRefusal(422, "/api/gift-catalog/settings");
  await dash.locator("#catalog-interval-form button[type=submit]").click();
  await dash.locator("#catalog-interval-error:not([hidden])").waitFor();
  await dash.locator("#catalog-interval").fill("900");
  const saved = dash.waitForResponse((r) => r.url().endsWith("/api/gift-catalog/settings") && r.status() === 200);
  await dash.locator("#catalog-interval-form button[type=submit]").click();
  await saved;
  assert.equal(await dash.locator("#catalog-interval").getAttribute("aria-invalid"), null);
  const stored = await (await browser.context.request.get(`${BASE_URL}/api/gift-catalog`)).json();
  assert.equal(stored.refresh_interval, 900);

  await dash.locator("#catalog-panel").screenshot({ path: browser.screenshotPath("gift-catalog") });
  browser.check();
});

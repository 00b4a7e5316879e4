// Gift notices in a real browser: the dashboard's notice panel (a refused gift id list next to
// its field, saving, the test button and its one-second limit, the English switch) and the
// transparent output page for streaming software, which shows a gift's card with its picture,
// counts a streak up in the same card, draws a sender's markup as text and lets the card go when
// it expires. The steps share one page and run in order.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { BASE_URL, Browser } from "./support/browser.mjs";

const EMAIL = `notices-${Date.now()}@example.test`;
const SENDER = "<img src=x onerror=alert(1)>ビューア";

let browser;
let dash;
let output;
let key;
let sent = 0;

async function gift(sender, count = 1) {
  sent += 1;
  const answer = await browser.context.request.post(`${BASE_URL}/api/event`, {
    data: { event: "gift", data: { msgId: `n${sent}`, giftId: 5655, giftName: "Rose", repeatCount: count,
      uniqueId: "viewer-1", nickname: sender } },
  });
  assert.equal(answer.status(), 200);
}

before(async () => {
  browser = await Browser.start();
  const answer = await browser.context.request.post(`${BASE_URL}/api/auth/register`, {
    data: { email: EMAIL, password: "notice password 1", name: "Notice Tester" },
  });
  assert.equal(answer.status(), 200);
  key = (await (await browser.context.request.get(`${BASE_URL}/api/me`)).json()).overlay_key;
  dash = await browser.newPage();
});

after(async () => {
  if (browser) await browser.close();
});

test("the notice panel refuses a bad gift id list at its field, then saves", async () => {
  await dash.goto(`${BASE_URL}/dashboard`);
  await dash.locator("#notice-native", { hasText: "Windowsアプリ内で利用できます" }).waitFor();
  assert.equal(await dash.locator("#notice-enabled").isChecked(), false);
  assert.equal(await dash.locator("#notice-output-url").inputValue(), `${BASE_URL}/gift-notifications/${key}`);

  await dash.locator("#notice-gift-ids").fill("5655, 12a");
  browser.expectRefusal(400, "/api/game-notifications/settings");
  await dash.locator("#notice-form button[type=submit]").click();
  await dash.locator("#notice-gift_ids-error:not([hidden])").waitFor();
  assert.equal((await dash.locator("#notice-gift_ids-error").innerText()).trim(),
    "指定ギフトIDは数字をカンマで区切って入力してください");
  assert.equal(await dash.locator("#notice-gift-ids").getAttribute("aria-invalid"), "true");

  await dash.locator("#notice-gift-ids").fill("");
  await dash.locator("#notice-enabled").check();
  await dash.locator("#notice-output").selectOption("both");
  await dash.locator("#notice-position").selectOption("bottom-left");
  await dash.locator("#notice-duration").fill("3");
  await dash.locator("#notice-form button[type=submit]").click();
  await dash.locator("#notice-ok", { hasText: "通知設定を保存しました" }).waitFor();
  assert.equal(await dash.locator("#notice-gift-ids").getAttribute("aria-invalid"), null);
  browser.check();
});

test("the output page shows a gift's card, merges the streak, and lets it go when it expires", async () => {
  output = await browser.newPage({ viewport: { width: 960, height: 540 } });
  await output.goto(`${BASE_URL}/gift-notifications/${key}`);
  assert.equal(await output.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgba(0, 0, 0, 0)");
  assert.equal(await output.locator("#notices").getAttribute("data-position"), "bottom-left");

  await gift(SENDER);
  const card = output.locator("#notices .card");
  await card.waitFor({ timeout: 5000 });
  assert.equal(await card.locator(".sender").innerText(), SENDER, "markup is drawn as text");
  assert.equal(await output.locator("#notices img[src='x']").count(), 0);
  assert.equal(await card.locator(".count").innerText(), "×1");
  const src = await card.locator("img").getAttribute("src");
  assert.match(src, /^\/gift-image\/[0-9a-f]{64}/);
  await output.waitForFunction(() => {
    const img = document.querySelector("#notices .card img");
    return img && img.complete && img.naturalWidth > 0;
  }, null, { timeout: 10000 });

  await gift(SENDER, 2);
  await output.locator("#notices .card .count", { hasText: "×3" }).waitFor({ timeout: 5000 });
  assert.equal(await card.count(), 1, "one card for the streak");
  await output.screenshot({ path: browser.screenshotPath("gift-notices-output") });

  // Three seconds after the last gift the card leaves.
  await card.waitFor({ state: "detached", timeout: 8000 });
  browser.check();
});

test("the test button, its one-second limit and the English switch", async () => {
  // Two presses in one go: the second always falls within the first's second, however slowly
  // the machine runs; the first is sent, the second refused.
  browser.expectRefusal(429, "/api/game-notifications/test");
  await dash.locator("#notice-test").click({ clickCount: 2 });
  await dash.locator("#notice-ok", { hasText: "テスト通知を送りました" }).waitFor();
  await dash.waitForFunction(() => document.getElementById("notice-form-error").textContent === "テスト通知は1秒以上空けてください");
  await output.locator("#notices .card .sender", { hasText: "テスト送信者" }).waitFor({ timeout: 5000 });

  await dash.locator('[data-mirvo-lang="en"]').click();
  await dash.locator("#notice-title", { hasText: "Gift notices" }).waitFor();
  await dash.locator("#notice-form-error", { hasText: "Wait at least one second between test notices" }).waitFor();
  await dash.locator("#notice-panel").screenshot({ path: browser.screenshotPath("gift-notices-panel-en") });
  await dash.locator('[data-mirvo-lang="ja"]').click();
  await dash.locator("#notice-title", { hasText: "ギフト通知" }).waitFor();
  browser.check();
});

// The creator's pages in a real browser against the real service: register and log in, work the
// dashboard (rules, simulations, settings, match, new stream, language), follow the changes on an
// open overlay page in every HUD theme, and log out. The steps share one browser and one account
// and run in order.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { BASE_URL, Browser } from "./support/browser.mjs";

const EMAIL = `creator-${Date.now()}@example.test`;
const PASSWORD = "correct horse 42";
const THEMES = ["cyan", "amber", "violet", "cute", "fps", "cyber", "minimal"];

let browser;
let dash;      // the dashboard page
let overlay;   // an open overlay page
let overlayUrl;

const text = (page, selector) => page.locator(selector).innerText();

// Waits until the element's text is `expected`; `within` is the time the page is given.
async function seeText(page, selector, expected, within = 5000) {
  await page.waitForFunction(
    ([sel, want]) => document.querySelector(sel)?.textContent.trim() === want,
    [selector, String(expected)],
    { timeout: within },
  );
}

async function me() {
  const answer = await browser.context.request.get(`${BASE_URL}/api/me`);
  assert.equal(answer.status(), 200);
  return answer.json();
}

// The message shown for a field: visible, linked through aria-describedby, field marked invalid.
async function fieldMessage(page, fieldSelector) {
  const field = page.locator(fieldSelector);
  await field.waitFor();
  await page.waitForFunction((sel) => document.querySelector(sel)?.getAttribute("aria-invalid") === "true", fieldSelector);
  const ids = (await field.getAttribute("aria-describedby")).split(/\s+/);
  const messages = [];
  for (const id of ids) {
    const box = page.locator(`[id="${id}"]`);
    if (await box.isVisible()) messages.push((await box.innerText()).trim());
  }
  return messages.join(" ");
}

before(async () => {
  browser = await Browser.start();
});

after(async () => {
  if (browser) await browser.close();
});

test("login page: registration refusals show next to their field, then registration opens the dashboard", async () => {
  const page = await browser.newPage();
  await page.goto(`${BASE_URL}/login#register`);
  await page.locator("#name").fill("Aki Streams");
  await page.locator("#email").fill("not-an-address");
  await page.locator("#password").fill(PASSWORD);
  browser.expectRefusal(400, "/api/auth/register");
  await page.locator("#submit").click();
  assert.equal(await fieldMessage(page, "#email"), "正しいメールアドレスを入力してください");

  await page.locator("#email").fill(EMAIL);
  await page.locator("#password").fill("short");
  browser.expectRefusal(400, "/api/auth/register");
  await page.locator("#submit").click();
  assert.equal(await fieldMessage(page, "#password"), "パスワードは8文字以上128文字以下にしてください");
  assert.equal(await page.locator("#email").getAttribute("aria-invalid"), null, "the earlier message is cleared");
  await page.screenshot({ path: browser.screenshotPath("login") });

  await page.locator("#password").fill(PASSWORD);
  await page.locator("#submit").click();
  await page.waitForURL(`${BASE_URL}/dashboard`);
  await page.locator("#board").waitFor();
  await seeText(page, "#user-name", "Aki Streams");
  await seeText(page, "#kills", "0");
  await seeText(page, "#target", "30");
  await seeText(page, "#live-text", "ライブ更新中");
  dash = page;
  browser.check();
});

test("logout returns to the login page; a wrong password is refused there; the right one logs in", async () => {
  await dash.locator("#logout").click();
  await dash.waitForURL(`${BASE_URL}/login`);
  assert.equal((await browser.context.request.get(`${BASE_URL}/api/me`)).status(), 401);

  await dash.locator("#email").fill(EMAIL.toUpperCase());
  await dash.locator("#password").fill("wrong password");
  browser.expectRefusal(401, "/api/auth/login");
  await dash.locator("#submit").click();
  await seeText(dash, "#form-error", "メールアドレスまたはパスワードが違います");

  await dash.locator("#password").fill(PASSWORD);
  await dash.locator("#submit").click();
  await dash.waitForURL(`${BASE_URL}/dashboard`);
  await seeText(dash, "#live-text", "ライブ更新中");
  browser.check();
});

test("the overlay page follows the public stream and shows nothing private", async () => {
  overlayUrl = await dash.locator("#overlay-url").inputValue();
  const { overlay_key: key, email } = await me();
  assert.equal(overlayUrl, `${BASE_URL}/overlay/${key}`);
  overlay = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
  await overlay.goto(overlayUrl);
  await seeText(overlay, "#kills", "0");
  await seeText(overlay, "#target", "30");
  assert.equal(await overlay.locator("#status").isVisible(), false);
  const background = await overlay.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundColor]);
  assert.deepEqual(background, ["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"], "transparent for the browser source");
  const html = await overlay.content();
  assert.ok(!html.includes(email), "no e-mail address on the overlay");
  assert.ok(!(await overlay.locator("body").innerText()).includes(key), "the key is not shown as text");
  browser.check();
});

test("a changed rule is saved and applies to a simulated gift on the dashboard and the overlay within one second", async () => {
  const rose = dash.locator("#gift-list .gift-row").first();
  assert.equal(await rose.locator(".g-name").inputValue(), "Rose");
  await rose.locator(".g-action").selectOption("kills_plus");
  await rose.locator(".g-amount").fill("3");
  await seeText(dash, "#rules-dirty", "未保存の変更があります");
  await dash.locator("#rules-save").click();
  await seeText(dash, "#rules-ok", "ルールを保存しました");
  const stored = (await me()).rules.gifts.find((g) => g.name === "Rose");
  assert.equal(stored.action, "kills_plus");
  assert.equal(stored.amount, 3);

  await dash.locator("#sim-gift-name").fill("Rose");
  await dash.locator("#sim-gift-count").fill("2");
  // Both views must show the change within one second of the click. The pages note the times
  // themselves (one wall clock for the whole browser), so the test's own polling does not count.
  await dash.evaluate(() => {
    document.getElementById("sim-gift-send").addEventListener("click", () => { window.clickedAt = Date.now(); }, { capture: true, once: true });
  });
  for (const page of [dash, overlay]) {
    await page.evaluate(() => {
      const kills = document.getElementById("kills");
      new MutationObserver((_, observer) => {
        if (kills.textContent === "6") {
          window.changedAt = Date.now();
          observer.disconnect();
        }
      }).observe(kills, { childList: true, characterData: true, subtree: true });
    });
  }
  await dash.locator("#sim-gift-send").click();
  await Promise.all([seeText(dash, "#kills", "6"), seeText(overlay, "#kills", "6")]);
  const clickedAt = await dash.evaluate(() => window.clickedAt);
  for (const [name, page] of [["dashboard", dash], ["overlay", overlay]]) {
    const delay = (await page.evaluate(() => window.changedAt)) - clickedAt;
    assert.ok(delay >= 0 && delay < 1000, `${name} showed the change after ${delay} ms`);
  }
  await seeText(dash, "#remaining", "24");
  await seeText(overlay, "#last-event", "ROSE ×2");
  await seeText(dash, "#sim-result", "ギフト適用キル+6");

  const newest = dash.locator("#events li").first();
  assert.equal(await newest.locator(".label").innerText(), "ROSE ×2");
  assert.match(await newest.locator(".source").innerText(), /シミュレーション$/);
  assert.equal((await newest.locator(".change").innerText()).replace(/\s+/g, ""), "キル+6");
  browser.check();
});

test("rule refusals of the service are shown on the field they concern", async () => {
  const cases = [
    { // an empty name on a new third row
      edit: async () => {
        await dash.locator("#gift-add").click();
        await dash.locator("#gift-list .gift-row").nth(2).locator(".g-gift-id").fill("5655");
      },
      field: "#gift-list .gift-row:nth-child(3) .g-name",
      message: "ギフト名は1〜80文字です",
    },
    { // the same name as row 1 (other case), without a TikTok gift id: row 3 is the one refused
      edit: async () => dash.locator("#gift-list .gift-row").nth(2).locator(".g-name").fill("ROSE"),
      edit2: async () => dash.locator("#gift-list .gift-row").nth(2).locator(".g-gift-id").fill(""),
      field: "#gift-list .gift-row:nth-child(3) .g-gift-id",
      message: "同名ギフトにはそれぞれ異なるTikTokギフトIDが必要です",
    },
    { // letters in a TikTok gift id
      edit: async () => dash.locator("#gift-list .gift-row").nth(2).locator(".g-gift-id").fill("12ab"),
      field: "#gift-list .gift-row:nth-child(3) .g-gift-id",
      message: "ギフトIDは32桁以内の数字で入力してください",
    },
  ];
  for (const c of cases) {
    await c.edit();
    if (c.edit2) await c.edit2();
    browser.expectRefusal(400, "/api/rules");
    await dash.locator("#rules-save").click();
    assert.equal(await fieldMessage(dash, c.field), c.message);
    assert.equal(await dash.locator("[aria-invalid='true']").count(), 1, "only the concerned field is marked");
  }
  // The refused document was not stored; removing the row and saving clears the message.
  assert.equal((await me()).rules.gifts.length, 2);
  await dash.locator("#gift-list .gift-row").nth(2).locator(".g-remove").click();
  await dash.locator("#rules-save").click();
  await seeText(dash, "#rules-ok", "ルールを保存しました");
  assert.equal(await dash.locator("[aria-invalid='true']").count(), 0);
  browser.check();
});

test("likes, follows and a gift streak are simulated with their running totals and closing message", async () => {
  await dash.locator("#sim-like-count").fill("150");
  await dash.locator("#sim-like button").click();
  await seeText(dash, "#sim-result", "いいね適用目標+1");
  await seeText(dash, "#likes", "150");
  await dash.locator("#sim-like-count").fill("10");
  await dash.locator("#sim-like button").click();
  await seeText(dash, "#sim-result", "いいね変化なしいいね数がまだ区切りに届いていません");

  await dash.locator("#sim-follow-viewer").fill("alice");
  await dash.locator("#sim-follow button").click();
  await seeText(dash, "#sim-result", "フォロー適用目標−1");
  await dash.locator("#sim-follow button").click();
  await seeText(dash, "#sim-result", "フォロー変化なしこの視聴者はフォロー済みです");
  await seeText(dash, "#target", "30");

  // Rose counts 3 kills each: the streak's running totals 1, 2, 3 add 3, 3, 3; the closing
  // message repeats the total and adds nothing more.
  await dash.locator("#sim-gift-name").fill("Rose");
  for (let total = 1; total <= 3; total += 1) {
    await dash.locator("#sim-streak-step").click();
    await seeText(dash, "#sim-streak-total", String(total));
    await seeText(dash, "#sim-result", "連打適用キル+3");
  }
  await seeText(dash, "#sim-streak-state", "連打中：合計");
  await dash.locator("#sim-streak-end").click();
  await seeText(dash, "#sim-streak-state", "連打終了：合計");
  await seeText(dash, "#sim-result", "連打終了変化なしこの連打の分は集計済みです");
  assert.equal(await dash.locator("#sim-streak-end").isDisabled(), true);
  await seeText(dash, "#kills", "15");
  await seeText(overlay, "#kills", "15");
  await seeText(overlay, "#feed li:first-child .text", "ROSE ×1");
  browser.check();
});

test("configuration, HUD theme and every overlay theme; screenshots of the dashboard and each theme", async () => {
  // A refused configuration shows on the display name field.
  await dash.locator("#config-name").fill("A");
  browser.expectRefusal(400, "/api/config");
  await dash.locator("#config-form button[type=submit]").click();
  assert.equal(await fieldMessage(dash, "#config-name"), "表示名は2〜45文字で指定してください");

  await dash.locator("#config-name").fill("Aki Live");
  await dash.locator("#config-game").selectOption("VALORANT");
  await dash.locator("#config-base-target").fill("40");
  await dash.locator("#config-form button[type=submit]").click();
  await seeText(dash, "#user-name", "Aki Live");
  assert.equal((await me()).base_target, 40);

  // The HUD theme picker covers four themes, the configuration's theme all seven.
  for (const theme of THEMES) {
    if (["cute", "fps", "cyber", "minimal"].includes(theme)) {
      await dash.locator(`#hud-themes [data-theme="${theme}"]`).click();
      await dash.waitForFunction((t) => document.querySelector(`#hud-themes [data-theme="${t}"]`).getAttribute("aria-pressed") === "true", theme);
    } else {
      await dash.locator("#config-theme").selectOption(theme);
      await dash.locator("#config-form button[type=submit]").click();
    }
    await overlay.waitForFunction((t) => document.getElementById("stage").dataset.theme === t, theme);
    await overlay.waitForTimeout(400); // let the change animations settle before the picture

    // A change pops up next to the score and never over the stream number.
    await dash.evaluate((id) => fetch("/api/event", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ event: "follow", data: { userId: id, msgId: id } }),
    }), `theme-follower-${theme}`);
    await overlay.waitForSelector("#pop.show");
    const [pop, badge] = [await overlay.locator("#pop").boundingBox(), await overlay.locator("#stream-no").boundingBox()];
    const apart = pop.x >= badge.x + badge.width || badge.x >= pop.x + pop.width ||
      pop.y >= badge.y + badge.height || badge.y >= pop.y + pop.height;
    assert.ok(apart, `${theme}: the change ${JSON.stringify(pop)} covers the stream number ${JSON.stringify(badge)}`);
    await overlay.waitForTimeout(1700); // the pop has faded

    // A game-like backdrop behind the transparent page, for the picture only. It goes through the
    // style object: the page's content policy refuses inline style sheets.
    await overlay.evaluate(() => { document.documentElement.style.background = "linear-gradient(160deg,#5b6b4a,#2d3a2a 45%,#8a8f7a 70%,#3b4636)"; });
    await overlay.screenshot({ path: browser.screenshotPath(`overlay-${theme}`) });
    await overlay.evaluate(() => { document.documentElement.style.background = ""; });
    const hud = await overlay.locator("#hud").boundingBox();
    assert.ok(hud && hud.width > 300 && hud.height > 200, `${theme}: the HUD is drawn`);
  }
  assert.equal((await me()).theme, "minimal");
  await dash.evaluate(() => window.scrollTo(0, 0));
  await dash.screenshot({ path: browser.screenshotPath("dashboard"), fullPage: true });
  browser.check();
});

test("a finished match is entered and a new stream starts only after the confirmation", async () => {
  await dash.locator("#match-kills").fill("101");
  browser.expectRefusal(422, "/api/match");
  await dash.locator("#match-form button[type=submit]").click();
  assert.equal(await fieldMessage(dash, "#match-kills"), "入力内容の形式・文字数・数値の範囲を確認してください。");

  await dash.locator("#match-kills").fill("5");
  await dash.locator("#match-form button[type=submit]").click();
  await seeText(dash, "#game-kills", "5");
  await seeText(dash, "#matches", "1");
  await seeText(dash, "#kills", "20");
  await seeText(dash, "#events li:first-child .label", "試合終了｜5キル追加");

  // Cancelling the confirmation changes nothing.
  await dash.locator("#reset-open").click();
  await dash.locator("#reset-cancel").click();
  assert.equal(await dash.locator("#reset-dialog").isVisible(), false);
  assert.equal((await me()).stream_no, 1);

  await dash.locator("#reset-open").click();
  assert.equal(await dash.locator("#reset-dialog").isVisible(), true);
  await dash.locator("#reset-confirm").click();
  await seeText(dash, "#stream-no", "#2");
  await seeText(dash, "#kills", "0");
  await seeText(dash, "#target", "40");
  await seeText(overlay, "#kills", "0");
  await seeText(overlay, "#target", "40");
  assert.equal(await dash.locator("#events li").count(), 1);
  await seeText(dash, "#events li:first-child .label", "配信をリセット");
  browser.check();
});

test("the receiver connection panel follows the service's connection status", async () => {
  const probe = await browser.context.request.get(`${BASE_URL}/api/connection`);
  if (probe.status() === 404) {
    // This service reports no receiver status: the panel stays out of the way.
    assert.equal(await dash.locator("#connection-panel").isVisible(), false);
    return;
  }
  assert.equal(probe.status(), 200);
  await dash.locator("#connection-panel").waitFor();
  await dash.locator("#conn-provider").selectOption("tiktoklive");
  await dash.locator("#conn-unique-id").fill("bad-name");
  browser.expectRefusal(400, "/api/live-config");
  await dash.locator("#conn-form button[type=submit]").click();
  assert.equal(await fieldMessage(dash, "#conn-unique-id"), "TikTokユーザーIDは@以降の英数字・ピリオド・アンダースコアで入力してください");

  // Back to the relay; the id is checked whenever one is given, so the bad one goes first.
  await dash.locator("#conn-unique-id").fill("");
  await dash.locator("#conn-provider").selectOption("tikfinity");
  await dash.locator("#conn-form button[type=submit]").click();
  await dash.locator("#conn-disconnect").click();
  await dash.waitForFunction(() => document.getElementById("conn-connect").disabled === false);
  assert.equal((await (await browser.context.request.get(`${BASE_URL}/api/connection`)).json()).enabled, false);
  await dash.locator("#conn-connect").click();
  await dash.waitForFunction(() => document.getElementById("conn-disconnect").disabled === false);
  assert.equal((await (await browser.context.request.get(`${BASE_URL}/api/connection`)).json()).enabled, true);
  browser.check();
});

// The pages place a refusal by its field key alone: a message no page knows still lands on the
// field the key names, and a refusal without a key goes under its form.
test("a refusal's message lands on the field its key names, whatever the message says", async () => {
  const MESSAGE = "キーで場所が決まるメッセージ";
  const refuse = (page, path, field) => page.route(`${BASE_URL}${path}`, (route) => route.fulfill({
    status: 400,
    contentType: "application/json",
    body: JSON.stringify(field ? { detail: MESSAGE, field } : { detail: MESSAGE }),
  }));
  const cases = [
    { path: "/api/config", field: "theme", submit: "#config-form button[type=submit]", shown: "#config-theme" },
    { path: "/api/rules", field: "gifts.1.name", submit: "#rules-save", shown: "#gift-list .gift-row:nth-child(2) .g-name" },
    { path: "/api/rules", field: "follow.action", submit: "#rules-save", shown: "#follow-action" },
    { path: "/api/live-config", field: "provider", submit: "#conn-form button[type=submit]", shown: "#conn-provider" },
    { path: "/api/rules", field: null, submit: "#rules-save", below: "#rules-form-error" },
  ];
  for (const c of cases) {
    await refuse(dash, c.path, c.field);
    browser.expectRefusal(400, c.path);
    await dash.locator(c.submit).click();
    if (c.shown) {
      assert.equal(await fieldMessage(dash, c.shown), MESSAGE, `${c.path} ${c.field}`);
    } else {
      await seeText(dash, c.below, MESSAGE);
      assert.equal(await dash.locator("#rules-form [aria-invalid='true']").count(), 0, "no field is marked");
    }
    await dash.unroute(`${BASE_URL}${c.path}`);
  }

  // The login page does the same, in the login mode too.
  const login = await browser.newPage();
  await login.goto(`${BASE_URL}/login`);
  await refuse(login, "/api/auth/login", "password");
  await login.locator("#email").fill("someone@example.com");
  await login.locator("#password").fill("anything at all");
  browser.expectRefusal(400, "/api/auth/login");
  await login.locator("#submit").click();
  assert.equal(await fieldMessage(login, "#password"), MESSAGE);
  assert.equal(await login.locator("#form-error").innerText(), "");
  await login.close();

  await dash.reload();
  await seeText(dash, "#live-text", "ライブ更新中");
  browser.check();
});

test("the language switch shows English and is remembered by the browser", async () => {
  await dash.locator('[data-mirvo-lang="en"]').click();
  await seeText(dash, "#score-title", "Kill challenge");
  await seeText(dash, "#rules-save", "Save rules");
  await dash.reload();
  await seeText(dash, "#score-title", "Kill challenge");
  await seeText(dash, "#events li:first-child .label", "Stream reset");
  assert.equal(await dash.locator("#sim-follow-viewer").getAttribute("placeholder"), "Empty: a new viewer each time");
  await dash.screenshot({ path: browser.screenshotPath("dashboard-en") });
  await dash.locator('[data-mirvo-lang="ja"]').click();
  await seeText(dash, "#score-title", "キルチャレンジ");
  browser.check();
});

test("a session ended elsewhere is reported on the dashboard; logout leaves the overlay running", async () => {
  const second = await browser.newPage();
  await second.goto(`${BASE_URL}/dashboard`);
  await seeText(second, "#live-text", "ライブ更新中");

  // The stream normally ends with its session-ended code; when the socket drops for another
  // reason first (a busy machine), the page asks /api/me instead and that answers 401.
  browser.tolerateRefusal(401, "/api/me");
  await dash.locator("#logout").click();
  await dash.waitForURL(`${BASE_URL}/login`);
  // Both pages shared the session cookie: the other dashboard learns that its session ended.
  await seeText(second, "#live-text", "セッション終了");
  await seeText(second, "#banner-text", "セッションが終了しました。もう一度ログインしてください。");
  assert.equal(await second.locator("#banner-login").isVisible(), true);

  // The overlay needs no session.
  await overlay.reload();
  await seeText(overlay, "#target", "40");
  browser.check();
});

// The gift gallery in a real browser: the overlay for streaming software follows the editor's
// saves within a second, draws each of the four themes in both modes on a transparent page, shows
// a hostile label as text, and two editor windows saving from the same version end with one
// refusal and the winner's document after a reload; the editor's PNG export downloads the preview as
// a transparent PNG. The steps share one creator and run in order.
import assert from "node:assert/strict";
import { readFile, writeFile } from "node:fs/promises";
import { after, before, test } from "node:test";
import { BASE_URL, Browser } from "./support/browser.mjs";

const EMAIL = `gallery-${Date.now()}@example.test`;
const HOSTILE = `<img src=x onerror="window.__pwned=1">'"<script>window.__pwned=1</script>`;
const THEMES = ["cute", "fps", "cyber", "minimal"];

let browser;
let api;
let overlay;
let key;

async function me() {
  const answer = await api.get(`${BASE_URL}/api/me`);
  assert.equal(answer.status(), 200);
  return answer.json();
}

async function post(path, data) {
  const answer = await api.post(`${BASE_URL}${path}`, { data, headers: { Origin: BASE_URL } });
  assert.equal(answer.status(), 200, await answer.text());
  return answer.json();
}

// Waits until the overlay shows the given theme and mode.
async function overlayShows(theme, mode) {
  await overlay.waitForFunction(([t, m]) => {
    const g = document.getElementById("gallery");
    return g && !g.hidden && g.dataset.theme === t && g.dataset.mode === m && g.querySelector(".gallery-card");
  }, [theme, mode], { timeout: 5000 });
}

// Alpha of the screenshot's pixels at the page's corner and at the centre of the first card.
async function alphaAt(png) {
  return overlay.evaluate(async (dataUrl) => {
    const img = new Image();
    img.src = dataUrl;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext("2d");
    ctx.drawImage(img, 0, 0);
    const card = document.querySelector(".gallery-card").getBoundingClientRect();
    const scale = img.width / window.innerWidth;
    const at = (x, y) => ctx.getImageData(Math.floor(x * scale), Math.floor(y * scale), 1, 1).data[3];
    return { corner: at(window.innerWidth - 2, window.innerHeight - 2), card: at(card.x + card.width / 2, card.y + card.height / 2) };
  }, `data:image/png;base64,${png.toString("base64")}`);
}

before(async () => {
  browser = await Browser.start();
  api = browser.context.request;
  const answer = await api.post(`${BASE_URL}/api/auth/register`, {
    data: { email: EMAIL, password: "gallery password 1", name: "Gallery Tester" },
  });
  assert.equal(answer.status(), 200);
  // Three gift rules: one catalog gift, one without gift id, one with a hostile name.
  await post("/api/rules", {
    like: { action: "target_plus", amount: 1, step: 100 },
    follow: { action: "target_minus", amount: 1 },
    gifts: [
      { id: "rose", name: "Rose", gift_id: "5655", action: "target_plus", amount: 1 },
      { id: "demo", name: "指定ギフト", action: "kills_plus", amount: 2 },
      { id: "evil", name: HOSTILE.slice(0, 80), action: "target_minus", amount: 3 },
    ],
    expected_version: null,
  });
  // The catalog is fetched from the local TikTok stand-in on the first read.
  for (let i = 0; i < 150; i += 1) {
    const catalog = await (await api.get(`${BASE_URL}/api/gift-catalog`)).json();
    if (catalog.items.length) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  key = (await me()).overlay_key;
  overlay = await browser.newPage({ viewport: { width: 1280, height: 720 } });
  await overlay.goto(`${BASE_URL}/gallery/${key}`);
  await overlayShows("cute", "grid");
  // The catalog gift's card shows its picture from the service's cache.
  await overlay.waitForFunction(() => {
    const img = document.querySelector('.gallery-card[data-key="rose"] img');
    return img && img.complete && img.naturalWidth > 0 && new URL(img.src).pathname.startsWith("/gift-image/");
  }, null, { timeout: 10000 });
});

after(async () => {
  if (browser) await browser.close();
});

test("the editor saves and the overlay redraws within a second", async (t) => {
  const editor = await browser.newPage();
  await editor.goto(`${BASE_URL}/gift-gallery`);
  await editor.locator("#gallery-form:not([hidden])").waitFor();
  assert.equal(await editor.locator("#card-rows .card-row").count(), 3);
  await editor.locator("#g-theme").selectOption("cyber");
  await editor.locator("#g-mode").selectOption("strip");
  await editor.locator('#card-rows .card-row[data-key="demo"] [name="label"]').fill("助っ人");
  // The preview follows the form before anything is saved.
  await editor.waitForFunction(() => document.getElementById("gallery-preview").dataset.theme === "cyber");
  // The overlay notes the moment the new label is drawn; the save's start is the request's own
  // time in the same browser, so the driver's round trips do not count.
  await overlay.evaluate(() => {
    window.__drawnAt = 0;
    new MutationObserver(() => {
      if (!window.__drawnAt && [...document.querySelectorAll(".gallery-label")].some((n) => n.textContent === "助っ人"))
        window.__drawnAt = Date.now();
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  // A browser source is always on screen; a page behind another tab gets its frames throttled.
  await overlay.bringToFront();
  const saved = editor.waitForResponse((r) => new URL(r.url()).pathname === "/api/gallery");
  await editor.locator("#gallery-save").click();
  const started = (await saved).request().timing().startTime;
  await overlay.waitForFunction(() => window.__drawnAt > 0, null, { timeout: 5000 });
  const elapsed = (await overlay.evaluate(() => window.__drawnAt)) - started;
  await overlayShows("cyber", "strip");
  t.diagnostic(`overlay redrew ${Math.round(elapsed)} ms after the save started`);
  assert.ok(elapsed < 1000, `overlay redrew ${elapsed} ms after the save`);
  await editor.locator("#gallery-ok", { hasText: "保存しました" }).waitFor();
  await editor.close();
  browser.check();
});

test("a hostile rule name is shown as text on the overlay, in the editor and its preview", async () => {
  const labels = await overlay.locator(".gallery-label").allTextContents();
  assert.ok(labels.includes(HOSTILE.slice(0, 24)), labels.join(" | "));
  const editor = await browser.newPage();
  await editor.goto(`${BASE_URL}/gift-gallery`);
  await editor.locator("#gallery-form:not([hidden])").waitFor();
  await editor.locator('#card-rows .card-row[data-key="rose"] [name="label"]').fill(HOSTILE.slice(0, 24));
  await editor.locator("#gallery-save").click();
  await editor.locator("#gallery-ok", { hasText: "保存しました" }).waitFor();
  await overlay.waitForFunction((text) => [...document.querySelectorAll(".gallery-label")].filter((n) => n.textContent === text).length === 2,
    HOSTILE.slice(0, 24), { timeout: 5000 });
  for (const page of [overlay, editor]) {
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator(".gallery script, .gallery img[src='x'], .card-rows script").count(), 0);
  }
  assert.equal(await editor.locator('#card-rows .card-row[data-key="evil"] .card-name').textContent(), HOSTILE.slice(0, 80));
  await editor.close();
  browser.check();
});

test("each theme in both modes, transparent around the cards", async () => {
  for (const theme of THEMES) {
    for (const mode of ["grid", "strip"]) {
      await post("/api/gallery", { theme, mode, size: 100, columns: 3 });
      await overlayShows(theme, mode);
      // Let the cards' entry animation end before the picture.
      await overlay.waitForTimeout(450);
      const png = await overlay.screenshot({ path: browser.screenshotPath(`gallery-${theme}-${mode}`), omitBackground: true });
      const alpha = await alphaAt(png);
      assert.equal(alpha.corner, 0, `${theme}/${mode}: the page around the panel is painted`);
      assert.ok(alpha.card > 200, `${theme}/${mode}: the card is not drawn (alpha ${alpha.card})`);
    }
  }
  browser.check();
});

test("two editor windows saving from one version: one wins, the other is told and reloads", async () => {
  const [first, second] = [await browser.newPage(), await browser.newPage()];
  for (const page of [first, second]) {
    await page.goto(`${BASE_URL}/gift-gallery`);
    await page.locator("#gallery-form:not([hidden])").waitFor();
  }
  await first.locator("#g-theme").selectOption("fps");
  await first.locator("#gallery-save").click();
  await first.locator("#gallery-ok", { hasText: "保存しました" }).waitFor();

  await second.locator("#g-theme").selectOption("minimal");
  browser.expectRefusal(409, "/api/gallery");
  await second.locator("#gallery-save").click();
  await second.locator("#gallery-form-error", { hasText: "別の画面でギフト設定が更新されました" }).waitFor();
  // The edit stays until the creator reloads; then the winner's document shows.
  assert.equal(await second.locator("#g-theme").inputValue(), "minimal");
  await second.locator("#gallery-reload").click();
  await second.waitForFunction(() => document.getElementById("g-theme").value === "fps");
  assert.equal((await me()).gallery.theme, "fps");
  await first.close();
  await second.close();
  browser.check();
});

test("the dashboard's rules form is refused after a gallery save elsewhere, and saves once discarded", async () => {
  const dash = await browser.newPage();
  await dash.goto(`${BASE_URL}/dashboard`);
  await dash.locator("#board:not([hidden])").waitFor();
  await dash.locator("#like-amount").fill("7");
  await post("/api/gallery", { theme: "cute", mode: "grid", size: 90, columns: 4 });
  browser.expectRefusal(409, "/api/rules");
  await dash.locator("#rules-save").click();
  await dash.locator("#rules-form-error", { hasText: "別の画面でギフト設定が更新されました" }).waitFor();
  assert.equal((await me()).rules.like.amount, 1);
  await dash.locator("#rules-revert").click();
  await dash.locator("#like-amount").fill("7");
  await dash.locator("#rules-save").click();
  await dash.locator("#rules-ok", { hasText: "ルールを保存しました" }).waitFor();
  assert.equal((await me()).rules.like.amount, 7);
  await dash.close();
  browser.check();
});

test("the dashboard embeds the editor", async () => {
  const dash = await browser.newPage();
  await dash.goto(`${BASE_URL}/dashboard`);
  const frame = dash.frameLocator("#gallery-frame");
  await dash.locator("#gallery-frame").scrollIntoViewIfNeeded();
  await frame.locator("#gallery-form:not([hidden])").waitFor({ timeout: 10000 });
  assert.equal(await frame.locator("body[data-gallery-embed]").count(), 1);
  assert.equal(await frame.locator("#card-rows .card-row").count(), 3);
  await dash.close();
  browser.check();
});

// Width, height, bit depth and colour type from a PNG file's header chunk.
function pngHeader(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], "PNG signature");
  assert.equal(bytes.toString("latin1", 12, 16), "IHDR");
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), depth: bytes[24], colour: bytes[25] };
}

test("PNG保存 in a plain browser downloads the preview as a transparent PNG of its size", async () => {
  const editor = await browser.newPage();
  await editor.goto(`${BASE_URL}/gift-gallery`);
  await editor.locator("#gallery-form:not([hidden])").waitFor();
  // The catalog gift's picture comes from the service itself, so it is painted into the file.
  await editor.waitForFunction(() => {
    const img = document.querySelector('#gallery-preview .gallery-card[data-key="rose"] img');
    return img && img.complete && img.naturalWidth > 0;
  }, null, { timeout: 10000 });
  const [download] = await Promise.all([editor.waitForEvent("download"), editor.locator("#gallery-png").click()]);
  assert.equal(download.suggestedFilename(), "MIRVO-STREAM-gifts.png");
  const bytes = await readFile(await download.path());
  await writeFile(browser.screenshotPath("gallery-export").replace(/\.png$/, "-file.png"), bytes);
  await editor.locator("#gallery-png-status", { hasText: "PNG画像をダウンロードしました" }).waitFor();
  await editor.locator("#gallery-png-status").scrollIntoViewIfNeeded();
  await editor.screenshot({ path: browser.screenshotPath("gallery-export"), fullPage: true });

  const header = pngHeader(bytes);
  const panel = await editor.evaluate(() => {
    const rect = document.getElementById("gallery-preview").getBoundingClientRect();
    const card = document.querySelector("#gallery-preview .gallery-card").getBoundingClientRect();
    return { width: Math.ceil(rect.width), height: Math.ceil(rect.height),
      card: { x: card.x - rect.x + card.width / 2, y: card.y - rect.y + card.height / 2 } };
  });
  assert.deepEqual(header, { width: panel.width, height: panel.height, depth: 8, colour: 6 });
  const alpha = await editor.evaluate(async ([dataUrl, card]) => {
    const img = new Image();
    img.src = dataUrl;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext("2d");
    ctx.drawImage(img, 0, 0);
    const at = (x, y) => ctx.getImageData(Math.floor(x), Math.floor(y), 1, 1).data[3];
    return { corner: at(0, 0), card: at(card.x, card.y) };
  }, [`data:image/png;base64,${bytes.toString("base64")}`, panel.card]);
  assert.equal(alpha.corner, 0, "outside the panel's rounded corner the picture is transparent");
  assert.ok(alpha.card > 200, `the first card is painted (alpha ${alpha.card})`);
  await editor.close();
  browser.check();
});

test("PNG保存 inside the desktop window hands the picture to the window and shows its answer", async () => {
  const editor = await browser.newPage();
  // The desktop window's script interface, as the window host offers it: a Promise per call.
  await editor.addInitScript(() => {
    window.__answers = [{ saved: true, filename: "gifts.png" }, { cancelled: true }, { error: "ギャラリー編集画面から保存してください。" }];
    window.__handed = [];
    window.fragtide = { save_gallery_png: async (url) => { window.__handed.push(url); return window.__answers.shift(); } };
  });
  await editor.goto(`${BASE_URL}/gift-gallery`);
  await editor.locator("#gallery-form:not([hidden])").waitFor();
  const status = editor.locator("#gallery-png-status");
  await editor.locator("#gallery-png").click();
  await status.filter({ hasText: "PNG画像を保存しました gifts.png" }).waitFor();
  await editor.locator("#gallery-png").click();
  await status.filter({ hasText: "PNG保存をキャンセルしました" }).waitFor();
  await editor.locator("#gallery-png").click();
  await status.filter({ hasText: "ギャラリー編集画面から保存してください。" }).waitFor();
  assert.equal(await status.getAttribute("class"), "form-error");
  const handed = await editor.evaluate(() => window.__handed);
  assert.equal(handed.length, 3);
  const bytes = Buffer.from(handed[0].replace(/^data:image\/png;base64,/, ""), "base64");
  assert.ok(handed[0].startsWith("data:image/png;base64,"));
  assert.equal(pngHeader(bytes).colour, 6);
  assert.equal(await editor.evaluate(() => document.querySelectorAll("a[download]").length), 0, "no download in the window");
  await editor.close();
  browser.check();
});

// Dropped state streams: the dashboard and the overlay reconnect by themselves, and the dashboard
// tells the creator while the service stays unreachable. The streams pass through a WebSocket
// route of the test, which can drop every open stream and refuse new ones for a while.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { BASE_URL, Browser } from "./support/browser.mjs";

let browser;
let refusing = false;
const open = new Set();

async function seeText(page, selector, expected, within = 8000) {
  await page.waitForFunction(
    ([sel, want]) => document.querySelector(sel)?.textContent.trim() === want,
    [selector, String(expected)],
    { timeout: within },
  );
}

before(async () => {
  browser = await Browser.start();
  await browser.context.routeWebSocket(/\/api\/live(\/|$)/, (ws) => {
    if (refusing) {
      ws.close({ code: 1011, reason: "unreachable" });
      return;
    }
    ws.connectToServer();
    open.add(ws);
  });
  const answer = await browser.context.request.post(`${BASE_URL}/api/auth/register`, {
    data: { email: `drops-${Date.now()}@example.test`, password: "stream drops 7", name: "Drop Test" },
  });
  assert.equal(answer.status(), 200);
});

after(async () => {
  if (browser) await browser.close();
});

function dropAll() {
  for (const ws of open) ws.close({ code: 1006, reason: "dropped" });
  open.clear();
}

test("after a drop both pages reconnect; a service that stays away shows as offline on the dashboard", async () => {
  const dash = await browser.newPage();
  await dash.goto(`${BASE_URL}/dashboard`);
  await seeText(dash, "#live-text", "ライブ更新中");
  const key = (await (await browser.context.request.get(`${BASE_URL}/api/me`)).json()).overlay_key;
  const overlay = await browser.newPage();
  await overlay.goto(`${BASE_URL}/overlay/${key}`);
  await seeText(overlay, "#target", "30");

  // A short drop: the pages come back on their own and keep following the state.
  dropAll();
  await overlay.locator("#status").waitFor({ state: "visible" });
  await seeText(overlay, "#status", "再接続中…");
  await overlay.locator("#status").waitFor({ state: "hidden", timeout: 8000 });
  await seeText(dash, "#live-text", "ライブ更新中");
  const sent = await browser.context.request.post(`${BASE_URL}/api/event`, { data: { event: "follow", data: {} } });
  assert.equal((await sent.json()).applied, true);
  await seeText(overlay, "#target", "29");
  await seeText(dash, "#target", "29");

  // A longer outage: reconnection attempts fail, the dashboard says so, then recovers.
  refusing = true;
  dropAll();
  await seeText(dash, "#live-text", "オフライン", 15000);
  assert.equal(await dash.locator("#banner").isVisible(), true);
  await seeText(dash, "#banner-text", "サービスとの接続が切れています。再接続を試みています…");
  refusing = false;
  await seeText(dash, "#live-text", "ライブ更新中", 20000);
  assert.equal(await dash.locator("#banner").isVisible(), false);
  browser.check();
});

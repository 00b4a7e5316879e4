// Overlay page: the overlay key comes from the address (/overlay/{key}); the public state stream
// of that key drives the HUD. The stream reconnects with backoff; the status line shows only
// while it is down.
import { connectLive } from "./live.js";

const $ = (id) => document.getElementById(id);
const key = decodeURIComponent(location.pathname.split("/").filter(Boolean)[1] || "");

function render(s) {
  $("stage").dataset.theme = s.theme || "cyan";
  $("kills").textContent = String(s.kills);
  $("target").textContent = String(s.target);
  $("progress").textContent = `${s.progress}%`;
  $("bar-fill").style.width = `${Math.max(0, Math.min(100, s.progress))}%`;
  $("last-event").textContent = s.last_event || "";
  $("done").hidden = !s.completed;
  $("hud").hidden = false;
}

function showStatus(status) {
  const line = $("status");
  line.hidden = status === "open";
  if (status === "connecting") line.textContent = "接続中…";
  if (status === "reconnecting") line.textContent = "再接続中…";
}

if (!key) {
  $("status").textContent = "オーバーレイキーが見つかりません";
} else {
  connectLive(`/api/live/${encodeURIComponent(key)}`, { onSnapshot: render, onStatus: showStatus });
}

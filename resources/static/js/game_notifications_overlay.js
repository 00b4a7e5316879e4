// Gift notices for streaming software: the overlay key comes from the address
// (/gift-notifications/{key}). The page reads the public notice list once a second, and at once
// whenever the public state stream of the same key reports a change. Cards slide in at the
// chosen corner and size, count up when a streak merges into them, and fade out when the list no
// longer holds them. Every text is drawn as text, never as markup.
import { $, el, replay, setText } from "./dom.js";
import { connectLive } from "./live.js";

const POLL_MS = 1000;
const LEAVE_MS = 300;
const POSITIONS = ["top-left", "top-right", "bottom-left", "bottom-right"];
const MASCOT = "/assets/MIRVO_STREAM_mascot.png";
const key = decodeURIComponent(location.pathname.split("/").filter(Boolean)[1] || "");
const data = `/api/gift-notifications/${encodeURIComponent(key)}`;

const cards = new Map(); // notice id -> card element
let timer = 0;
let inflight = false;
let again = false;

// Only the service's own picture addresses are loaded; anything else shows the mascot.
function pictureOf(notice) {
  const url = String(notice.image_url || "");
  return /^\/gift-image\/[0-9a-f]{64}(\?v=[\w.-]+)?$/.test(url) ? url : MASCOT;
}

function makeCard(notice) {
  const card = el("li", { cls: "card", attrs: { "data-id": String(notice.id) } });
  const img = el("img", { attrs: { alt: "", src: pictureOf(notice) } });
  img.addEventListener("error", () => { if (!img.src.endsWith(MASCOT)) img.src = MASCOT; });
  const lines = el("div", { cls: "lines" });
  lines.append(el("span", { cls: "name" }), el("span", { cls: "sender" }));
  card.append(img, lines, el("span", { cls: "count", attrs: { translate: "no" } }));
  return card;
}

function fill(card, notice) {
  setText(card.querySelector(".name"), notice.name);
  setText(card.querySelector(".sender"), notice.sender);
  const count = card.querySelector(".count");
  const text = `×${notice.count}`;
  if (count.textContent && count.textContent !== text) replay(count, "bump");
  setText(count, text);
  const img = card.querySelector("img");
  const picture = pictureOf(notice);
  if (picture !== MASCOT && img.getAttribute("src") !== picture) img.src = picture;
}

function leave(id, card) {
  cards.delete(id);
  card.classList.add("leaving");
  setTimeout(() => card.remove(), LEAVE_MS);
}

function render(state) {
  const settings = state.settings || {};
  const list = $("notices");
  list.dataset.position = POSITIONS.includes(settings.position) ? settings.position : "top-right";
  const size = Math.min(150, Math.max(70, Number(settings.size) || 100));
  list.style.setProperty("--scale", String(size / 100));

  const active = Array.isArray(state.active) ? state.active : [];
  const ids = new Set(active.map((n) => String(n.id)));
  for (const [id, card] of cards) if (!ids.has(id)) leave(id, card);
  // Newest first: the newest card sits nearest the corner.
  active.forEach((notice, index) => {
    const id = String(notice.id);
    let card = cards.get(id);
    if (!card) {
      card = makeCard(notice);
      cards.set(id, card);
    }
    fill(card, notice);
    const at = list.children[index];
    if (at !== card) list.insertBefore(card, at || null);
  });
}

async function poll() {
  clearTimeout(timer);
  if (inflight) {
    again = true;
    return;
  }
  inflight = true;
  try {
    const response = await fetch(data, { cache: "no-store" });
    if (response.ok) render(await response.json());
  } catch {
    /* the service is away; the next poll tries again */
  } finally {
    inflight = false;
    timer = setTimeout(poll, POLL_MS);
    if (again) {
      again = false;
      poll();
    }
  }
}

if (key) {
  poll();
  connectLive(`/api/live/${encodeURIComponent(key)}`, { onSnapshot: () => poll() });
}

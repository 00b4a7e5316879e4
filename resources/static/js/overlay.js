// Overlay page for streaming software: the overlay key comes from the address
// (/overlay/{key}); the public state stream of that key drives the HUD, which follows the
// creator's theme. Only the public snapshot is read, so nothing private can reach the page. The
// stream reconnects with backoff; the status line shows only while it is down.
import { $, el, frameDrawer, replay, setText } from "./dom.js";
import { FIELD_LABELS, KIND_ICONS, signed } from "./labels.js";
import { followOverlay } from "./live.js";

const THEMES = ["cyan", "amber", "violet", "cute", "fps", "cyber", "minimal"];
const FEED_SIZE = 5;
const key = decodeURIComponent(location.pathname.split("/").filter(Boolean)[1] || "");

let last = null;
let feedShown = "";

function bumpValue(id, value) {
  const node = $(id);
  if (node.textContent === String(value)) return false;
  node.textContent = String(value);
  if (last) replay(node, "bump");
  return true;
}

// The change of the newest event, floated above the counter for a moment.
function pop(s) {
  const newest = (s.events || [])[0];
  if (!last || !newest || !newest.field || !newest.delta) return;
  if (((last.events || [])[0] || {}).id === newest.id) return;
  const node = $("pop");
  node.textContent = `${newest.field === "kills" ? "KILL" : "TARGET"} ${signed(newest.delta)}`;
  node.dataset.dir = newest.delta > 0 ? "up" : "down";
  replay(node, "show");
}

function renderFeed(events) {
  const recent = (events || []).slice(0, FEED_SIZE);
  const json = JSON.stringify(recent.map((e) => e.id));
  if (json === feedShown) return;
  const known = new Set(JSON.parse(feedShown || "[]"));
  feedShown = json;
  $("feed").replaceChildren(...recent.map((e) => {
    const item = el("li", { cls: known.size && !known.has(e.id) ? "enter" : "" });
    item.append(el("span", { cls: "icon", text: KIND_ICONS[e.kind] || "•", attrs: { "data-kind": e.kind, "aria-hidden": "true" } }));
    item.append(el("span", { cls: "text", text: e.label }));
    if (e.field && e.delta) {
      const chip = el("span", { cls: `chip ${e.delta > 0 ? "up" : "down"}` });
      chip.append(el("span", { text: FIELD_LABELS[e.field] || e.field }), " ", el("span", { text: signed(e.delta), attrs: { translate: "no" } }));
      item.append(chip);
    }
    return item;
  }));
}

function render(s) {
  $("stage").dataset.theme = THEMES.includes(s.theme) ? s.theme : "cyan";
  setText("stream-no", `#${s.stream_no}`);
  bumpValue("kills", s.kills);
  bumpValue("target", s.target);
  const progress = Math.max(0, Math.min(100, Number(s.progress) || 0));
  setText("progress", `${progress}%`);
  $("bar").setAttribute("aria-valuenow", String(progress));
  $("bar-fill").style.width = `${progress}%`;
  setText("remaining", s.remaining);
  const label = $("last-event");
  if (label.textContent !== (s.last_event || "")) {
    label.textContent = s.last_event || "";
    if (last) replay(label, "flash");
  }
  $("done").hidden = !s.completed;
  $("hud").classList.toggle("complete", Boolean(s.completed));
  pop(s);
  renderFeed(s.events);
  $("hud").hidden = false;
  last = s;
}

const draw = frameDrawer(render);

followOverlay(key, draw);

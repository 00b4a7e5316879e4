// The simulation panel: sends likes, follows, gifts and gift streaks through POST /api/event as
// if viewers had sent them, and shows what the service did with each.
import { api, errorMessage } from "./api.js";
import { $, el } from "./dom.js";
import { FIELD_LABELS, REASON_LABELS, signed } from "./labels.js";

let serial = 0;
let streak = null;   // {groupId, giftName, giftId, viewer, total}

const unique = (prefix) => `${prefix}-${Date.now().toString(36)}-${(serial += 1)}`;

function wholeNumber(input, fallback) {
  const n = Number.parseInt(input.value, 10);
  return Number.isFinite(n) && n > 0 ? n : fallback;
}

// One line per answer: what was sent, then the change or the reason it changed nothing.
function showResult(what, result) {
  const line = $("sim-result");
  const parts = [el("span", { text: what })];
  if (result.applied) {
    parts.push(el("span", { cls: "tag applied", text: "適用" }));
    parts.push(el("span", { text: FIELD_LABELS[result.field] || result.field }));
    parts.push(el("strong", { text: signed(result.delta), attrs: { translate: "no" } }));
  } else {
    parts.push(el("span", { cls: "tag refused", text: "変化なし" }));
    parts.push(el("span", { text: REASON_LABELS[result.reason] || result.reason }));
  }
  line.replaceChildren(...parts);
}

async function send(what, event, data) {
  try {
    showResult(what, await api("/api/event", { method: "POST", body: { event, data } }));
  } catch (error) {
    $("sim-result").replaceChildren(el("span", { cls: "tag refused", text: "エラー" }), el("span", { text: errorMessage(error) }));
  }
}

function giftData() {
  const name = $("sim-gift-name").value.trim();
  const giftId = $("sim-gift-id").value.trim();
  const viewer = $("sim-gift-viewer").value.trim();
  const data = { giftName: name, user: { uniqueId: viewer, nickname: viewer } };
  if (giftId) data.giftId = giftId;
  return data;
}

function showStreak(state) {
  $("sim-streak").hidden = !streak;
  if (!streak) return;
  $("sim-streak-state").textContent = state;
  $("sim-streak-total").textContent = String(streak.total);
  $("sim-streak-end").disabled = state !== "連打中：合計";
}

// A gift streak reports running totals 1, 2, 3, … under one group id and closes with repeatEnd.
async function streakStep() {
  if (!streak || $("sim-streak-end").disabled) {
    const base = giftData();
    streak = { ...base, groupId: unique("streak"), total: 0 };
  }
  streak.total += 1;
  showStreak("連打中：合計");
  const { total, groupId, ...base } = streak;
  await send("連打", "gift", { ...base, giftType: 1, groupId, repeatCount: total, repeatEnd: false });
}

async function streakEnd() {
  if (!streak) return;
  const { total, groupId, ...base } = streak;
  showStreak("連打終了：合計");
  await send("連打終了", "gift", { ...base, giftType: 1, groupId, repeatCount: total, repeatEnd: true });
}

// Offers the configured gift rules as suggestions; picking one fills its TikTok gift id.
export function showGiftChoices(rules) {
  const options = $("sim-gift-options");
  const wanted = (rules?.gifts || []).map((g) => g.name);
  const current = [...options.children].map((o) => o.value);
  if (JSON.stringify(wanted) !== JSON.stringify(current)) {
    options.replaceChildren(...wanted.map((name) => el("option", { attrs: { value: name } })));
  }
  options.dataset.rules = JSON.stringify(rules?.gifts || []);
}

export function initSimulator() {
  $("sim-like").addEventListener("submit", (event) => {
    event.preventDefault();
    const count = wholeNumber($("sim-like-count"), 1);
    send("いいね", "like", { likeCount: count });
  });
  $("sim-follow").addEventListener("submit", (event) => {
    event.preventDefault();
    const viewer = $("sim-follow-viewer").value.trim();
    send("フォロー", "follow", viewer ? { user: { uniqueId: viewer } } : {});
  });
  $("sim-gift").addEventListener("submit", (event) => {
    event.preventDefault();
    const count = wholeNumber($("sim-gift-count"), 1);
    send("ギフト", "gift", { ...giftData(), giftType: 0, repeatCount: count, msgId: unique("gift") });
  });
  $("sim-gift-name").addEventListener("change", () => {
    const rules = JSON.parse($("sim-gift-options").dataset.rules || "[]");
    const rule = rules.find((g) => g.name === $("sim-gift-name").value.trim());
    if (rule) $("sim-gift-id").value = rule.gift_id || "";
  });
  $("sim-streak-step").addEventListener("click", streakStep);
  $("sim-streak-end").addEventListener("click", streakEnd);
}

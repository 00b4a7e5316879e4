// The dashboard's gift notice panel: the notice settings form, the test button, the browser
// output address and the native window's status. Refusals go next to the field the service
// names (`field`), or under the form when they concern no single field.
import { api, errorField, errorMessage } from "./api.js";
import { $, setText } from "./dom.js";
import { clearFieldErrors, showFieldError } from "./field_errors.js";

const INPUTS = {
  output: "notice-output",
  position: "notice-position",
  size: "notice-size",
  duration: "notice-duration",
  filter_mode: "notice-filter-mode",
  gift_ids: "notice-gift-ids",
  min_diamonds: "notice-min-diamonds",
  max_visible: "notice-max-visible",
};
const SAVED = "通知設定を保存しました";
const TESTED = "テスト通知を送りました";

function show(state) {
  const s = state.settings || {};
  $("notice-enabled").checked = Boolean(s.enabled);
  $("notice-sound").checked = Boolean(s.sound);
  for (const [key, id] of Object.entries(INPUTS)) {
    if (key === "gift_ids") $(id).value = (s.gift_ids || []).join(",");
    else $(id).value = s[key] ?? "";
  }
  const native = state.native || {};
  setText("notice-native", native.running ? "ゲーム上の通知ウィンドウ：動作中" : native.error || "");
}

// Numbers are sent as typed; an empty or non-numeric box is sent as text so the service refuses
// it with its own message rather than the page guessing a value.
function numberOf(id) {
  const raw = $(id).value.trim();
  return /^-?\d+$/.test(raw) ? Number(raw) : raw;
}

function body() {
  return {
    enabled: $("notice-enabled").checked,
    sound: $("notice-sound").checked,
    output: $("notice-output").value,
    position: $("notice-position").value,
    size: numberOf("notice-size"),
    duration: numberOf("notice-duration"),
    filter_mode: $("notice-filter-mode").value,
    gift_ids: $("notice-gift-ids").value.split(",").map((id) => id.trim()).filter(Boolean),
    min_diamonds: numberOf("notice-min-diamonds"),
    max_visible: numberOf("notice-max-visible"),
  };
}

function showError(error) {
  const field = errorField(error);
  const id = field && INPUTS[field];
  if (id) showFieldError($(id), $(`notice-${field}-error`), errorMessage(error));
  else setText("notice-form-error", errorMessage(error));
}

async function send(path, payload, done) {
  const form = $("notice-form");
  clearFieldErrors(form);
  setText("notice-form-error", "");
  setText("notice-ok", "");
  try {
    const state = await api(path, { method: "POST", body: payload });
    show(state);
    setText("notice-ok", done);
  } catch (error) {
    showError(error);
  }
}

export async function initNoticeSettings({ overlayKey }) {
  if (overlayKey) $("notice-output-url").value = `${location.origin}/gift-notifications/${overlayKey}`;
  $("notice-form").addEventListener("submit", (event) => {
    event.preventDefault();
    send("/api/game-notifications/settings", body(), SAVED);
  });
  $("notice-test").addEventListener("click", () => send("/api/game-notifications/test", {}, TESTED));
  try {
    show(await api("/api/game-notifications"));
  } catch (error) {
    setText("notice-form-error", errorMessage(error));
  }
}

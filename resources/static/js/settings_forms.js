// The creator's settings on the dashboard: configuration (game, base target, theme, display
// name), the HUD theme picker, entering a finished match and starting a new stream. Each form
// sends one request and hands the snapshot of the answer back to the page.
import { LIMITS } from "/ui/limits.js";
import { api, ApiError, errorField, errorMessage } from "./api.js";
import { $, setText } from "./dom.js";
import { clearFieldErrors, showFieldError } from "./field_errors.js";

let onSnapshot = () => {};
let configShown = "";
let configDirty = false;

// ---- configuration ----------------------------------------------------------------------------

function setConfigDirty(value) {
  configDirty = value;
  $("config-dirty").hidden = !value;
}

export function showConfig(s) {
  const shown = JSON.stringify([s.game, s.base_target, s.theme, s.name]);
  if (configDirty || shown === configShown) return;
  $("config-game").value = s.game;
  $("config-base-target").value = s.base_target;
  $("config-theme").value = s.theme;
  $("config-name").value = s.name;
  configShown = shown;
}

// The input of each field key the service names in a refusal of the configuration.
const CONFIG_FIELDS = {
  game: "config-game",
  theme: "config-theme",
  name: "config-name",
  base_target: "config-base-target",
};

async function saveConfig(event) {
  event.preventDefault();
  const form = $("config-form");
  clearFieldErrors(form);
  setText("config-form-error", "");
  const text = $("config-base-target").value.trim();
  const body = {
    game: $("config-game").value,
    base_target: /^\d+$/.test(text) ? Number(text) : text,
    theme: $("config-theme").value,
    name: $("config-name").value,
  };
  try {
    const snapshot = await api("/api/config", { method: "POST", body });
    setConfigDirty(false);
    configShown = "";
    onSnapshot(snapshot);
  } catch (error) {
    const detail = errorMessage(error);
    // The fixed answer to a malformed body names no field; of this form only the base target
    // can be malformed (the other inputs always send text).
    const id = CONFIG_FIELDS[errorField(error)] || (error instanceof ApiError && error.status === 422 ? "config-base-target" : null);
    if (id) showFieldError($(id), $(`${id}-error`), detail);
    else setText("config-form-error", detail);
  }
}

// ---- HUD theme ---------------------------------------------------------------------------------

export function showHudTheme(theme) {
  for (const button of $("hud-themes").querySelectorAll("[data-theme]")) {
    button.setAttribute("aria-pressed", String(button.dataset.theme === theme));
  }
}

async function pickHudTheme(event) {
  const button = event.target.closest("[data-theme]");
  if (!button) return;
  clearFieldErrors($("hud-themes"));
  try {
    const snapshot = await api("/api/hud-theme", { method: "POST", body: { theme: button.dataset.theme } });
    onSnapshot(snapshot);
  } catch (error) {
    showFieldError(button, $("hud-theme-error"), errorMessage(error));
  }
}

// ---- match -------------------------------------------------------------------------------------

async function enterMatch(event) {
  event.preventDefault();
  const form = $("match-form");
  clearFieldErrors(form);
  setText("match-ok", "");
  const text = $("match-kills").value.trim();
  try {
    const snapshot = await api("/api/match", { method: "POST", body: { kills: /^\d+$/.test(text) ? Number(text) : text } });
    setText("match-ok", "試合を記録しました");
    $("match-kills").value = "0";
    onSnapshot(snapshot);
  } catch (error) {
    // The form has this one input: every refusal is shown next to it.
    showFieldError($("match-kills"), $("match-kills-error"), errorMessage(error));
  }
}

// ---- new stream --------------------------------------------------------------------------------

async function confirmReset() {
  const dialog = $("reset-dialog");
  const button = $("reset-confirm");
  button.disabled = true;
  setText("reset-error", "");
  try {
    const snapshot = await api("/api/reset", { method: "POST" });
    dialog.close("reset");
    setText("match-ok", "新しい配信を開始しました");
    onSnapshot(snapshot);
  } catch (error) {
    setText("reset-error", errorMessage(error));
  } finally {
    button.disabled = false;
  }
}

// The bounds of the inputs, as the service checks them.
function applyLimits() {
  $("config-name").maxLength = LIMITS.display_name.max;
  $("config-base-target").min = LIMITS.base_target.min;
  $("config-base-target").max = LIMITS.base_target.max;
  $("match-kills").min = LIMITS.match_kills.min;
  $("match-kills").max = LIMITS.match_kills.max;
}

export function initSettingsForms({ snapshot }) {
  onSnapshot = snapshot;
  applyLimits();
  $("config-form").addEventListener("submit", saveConfig);
  $("config-form").addEventListener("input", () => setConfigDirty(true));
  $("hud-themes").addEventListener("click", pickHudTheme);
  $("match-form").addEventListener("submit", enterMatch);
  $("reset-open").addEventListener("click", () => {
    setText("reset-error", "");
    $("reset-dialog").showModal();
  });
  $("reset-confirm").addEventListener("click", confirmReset);
}

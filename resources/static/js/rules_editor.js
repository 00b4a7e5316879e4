// The rules editor: like, follow and a bounded list of gift rules, read from and written to the
// rules document of the creator's snapshot. A refusal of the service is shown on the field its
// key names ("like.action", "gifts.2.name"); the checks themselves are the service's alone.
import { LIMITS } from "/ui/limits.js";
import { api, errorField, errorMessage } from "./api.js";
import { $, setText } from "./dom.js";
import { clearFieldErrors, showFieldError } from "./field_errors.js";
import { ACTION_LABELS } from "./labels.js";

const ACTIONS = LIMITS.actions;
export const MAX_GIFT_RULES = LIMITS.gift_rules.max;

const form = $("rules-form");
const list = $("gift-list");
const template = $("gift-row-template");

let shownRules = "";   // JSON of the rules document the editor was last filled from
// The gift settings version the form was filled under, sent back with a save so that a change
// made in another window (or the gallery editor) in between is refused instead of overwritten;
// and the newest rules and version the service sent, which "discard" goes back to.
let formVersion = null;
let latest = { rules: null, version: null };
let dirty = false;
let rowSerial = 0;
let onSaved = () => {};

function fillActions(select) {
  if (select.options.length) return;
  for (const action of ACTIONS) {
    const option = document.createElement("option");
    option.value = action;
    option.textContent = ACTION_LABELS[action];
    select.append(option);
  }
}

function setAction(select, action) {
  fillActions(select);
  select.value = ACTIONS.includes(action) ? action : ACTIONS[0];
}

function renumber() {
  const rows = [...list.children];
  rows.forEach((row, index) => {
    const n = index + 1;
    for (const [cls, label] of [
      [".g-enabled", "有効"], [".g-name", "ギフト名"], [".g-gift-id", "TikTokギフトID"],
      [".g-action", "変更先"], [".g-amount", "変化量"],
    ]) {
      row.querySelector(cls).dataset.row = String(n);
      row.querySelector(cls).setAttribute("aria-label", label);
    }
    row.setAttribute("aria-label", `#${n}`);
    row.querySelector(".g-up").disabled = index === 0;
    row.querySelector(".g-down").disabled = index === rows.length - 1;
  });
  setText("gift-count", `${rows.length} / ${MAX_GIFT_RULES}`);
  $("gift-add").disabled = rows.length >= MAX_GIFT_RULES;
}

function addRow(rule) {
  const row = template.content.firstElementChild.cloneNode(true);
  rowSerial += 1;
  row.id = `gift-row-${rowSerial}`;
  row.dataset.ruleId = rule.id || "";
  for (const input of row.querySelectorAll("input, select")) {
    const cls = [...input.classList].find((c) => c.startsWith("g-"));
    input.id = `${row.id}-${cls.slice(2)}`;
  }
  row.querySelector(".g-enabled").checked = rule.enabled !== false;
  row.querySelector(".g-name").value = rule.name ?? "";
  row.querySelector(".g-gift-id").value = rule.gift_id ?? "";
  setAction(row.querySelector(".g-action"), rule.action || "target_plus");
  row.querySelector(".g-amount").value = rule.amount ?? 1;
  applyBounds(row.querySelector(".g-amount"), LIMITS.rule_amount);
  row.classList.toggle("off", rule.enabled === false);
  list.append(row);
  return row;
}

// The value of a number field: a whole number when it reads as one, else the raw text (the
// service then applies its own bounds and defaults).
function numberValue(input) {
  const text = input.value.trim();
  return /^-?\d+$/.test(text) ? Number(text) : text;
}

// The rules document as the editor currently shows it.
export function readRules() {
  return {
    like: {
      enabled: $("like-enabled").checked,
      action: $("like-action").value,
      amount: numberValue($("like-amount")),
      step: numberValue($("like-step")),
    },
    follow: {
      enabled: $("follow-enabled").checked,
      action: $("follow-action").value,
      amount: numberValue($("follow-amount")),
    },
    gifts: [...list.children].map((row) => {
      const rule = {
        name: row.querySelector(".g-name").value,
        gift_id: row.querySelector(".g-gift-id").value,
        enabled: row.querySelector(".g-enabled").checked,
        action: row.querySelector(".g-action").value,
        amount: numberValue(row.querySelector(".g-amount")),
      };
      if (row.dataset.ruleId) rule.id = row.dataset.ruleId;
      return rule;
    }),
  };
}

function setDirty(value) {
  dirty = value;
  $("rules-dirty").hidden = !value;
}

function fill(rules) {
  $("like-enabled").checked = rules.like?.enabled !== false;
  setAction($("like-action"), rules.like?.action);
  $("like-amount").value = rules.like?.amount ?? 1;
  $("like-step").value = rules.like?.step ?? 1;
  $("follow-enabled").checked = rules.follow?.enabled !== false;
  setAction($("follow-action"), rules.follow?.action);
  $("follow-amount").value = rules.follow?.amount ?? 1;
  list.replaceChildren();
  for (const rule of rules.gifts || []) addRow(rule);
  renumber();
  shownRules = JSON.stringify(rules);
  setDirty(false);
}

// Called with every snapshot: the stored rules replace the editor's contents unless the creator
// is in the middle of editing.
export function showRules(rules, version = null) {
  if (!rules) return;
  latest = { rules, version };
  if (dirty) return;
  formVersion = version;
  if (JSON.stringify(rules) !== shownRules) fill(rules);
}

// The input of each member of a gift rule a refusal may name; the hidden rule id is shown on the
// TikTok gift id, the row's visible identity.
const GIFT_INPUTS = { name: ".g-name", gift_id: ".g-gift-id", id: ".g-gift-id", action: ".g-action" };

// Puts the service's refusal next to the field its key names; false when no field fits.
function showRulesError(field, detail) {
  if (field === "like.action" || field === "follow.action") {
    const id = field.replace(".", "-");
    showFieldError($(id), $(`${id}-error`), detail);
    return true;
  }
  const member = /^gifts\.(\d+)\.(\w+)$/.exec(field);
  const row = member ? list.children[Number(member[1])] : null;
  const selector = member ? GIFT_INPUTS[member[2]] : null;
  if (row && selector) {
    const input = row.querySelector(selector);
    showFieldError(input, row.querySelector(".g-error"), detail);
    input.focus();
    return true;
  }
  if (/^gifts(\.|$)/.test(field)) {
    showFieldError($("gift-rules"), $("gift-rules-error"), detail);
    return true;
  }
  return false;
}

// The bounds of the number inputs of one rule (or of like's step), as the service keeps them.
function applyBounds(input, bounds) {
  input.min = bounds.min;
  input.max = bounds.max;
}

async function save(event) {
  event.preventDefault();
  clearFieldErrors(form);
  setText("rules-form-error", "");
  setText("rules-ok", "");
  const rules = readRules();
  const button = $("rules-save");
  button.disabled = true;
  try {
    const snapshot = await api("/api/rules", {
      method: "POST",
      body: { like: rules.like, follow: rules.follow, gifts: rules.gifts, expected_version: formVersion },
    });
    setDirty(false);
    latest = { rules: snapshot.rules, version: snapshot.gift_settings_version ?? null };
    formVersion = latest.version;
    fill(snapshot.rules);
    setText("rules-ok", "ルールを保存しました");
    onSaved(snapshot);
  } catch (error) {
    const detail = errorMessage(error);
    const field = errorField(error);
    if (!(field && showRulesError(field, detail))) setText("rules-form-error", detail);
  } finally {
    button.disabled = false;
  }
}

function onListClick(event) {
  const button = event.target.closest("button");
  const row = event.target.closest(".gift-row");
  if (!button || !row) return;
  if (button.classList.contains("g-remove")) {
    const next = row.nextElementSibling || row.previousElementSibling;
    row.remove();
    (next ? next.querySelector(".g-remove") : $("gift-add")).focus();
  } else if (button.classList.contains("g-up") && row.previousElementSibling) {
    list.insertBefore(row, row.previousElementSibling);
  } else if (button.classList.contains("g-down") && row.nextElementSibling) {
    list.insertBefore(row.nextElementSibling, row);
  } else {
    return;
  }
  renumber();
  if (document.activeElement === document.body || button.disabled) row.querySelector(".g-name").focus();
  else button.focus();
  setDirty(true);
}

export function initRulesEditor({ saved }) {
  onSaved = saved;
  for (const select of form.querySelectorAll(".action-select")) fillActions(select);
  applyBounds($("like-step"), LIMITS.like_step);
  applyBounds($("like-amount"), LIMITS.rule_amount);
  applyBounds($("follow-amount"), LIMITS.rule_amount);
  form.addEventListener("submit", save);
  form.addEventListener("input", () => setDirty(true));
  form.addEventListener("change", (event) => {
    setDirty(true);
    const row = event.target.closest(".gift-row");
    if (row) row.classList.toggle("off", !row.querySelector(".g-enabled").checked);
  });
  list.addEventListener("click", onListClick);
  $("gift-add").addEventListener("click", () => {
    if (list.children.length >= MAX_GIFT_RULES) return;
    const row = addRow({ name: "", gift_id: "", enabled: true, action: "target_plus", amount: 1 });
    renumber();
    setDirty(true);
    row.querySelector(".g-name").focus();
  });
  $("rules-revert").addEventListener("click", () => {
    clearFieldErrors(form);
    setText("rules-form-error", "");
    const rules = latest.rules || JSON.parse(shownRules || "null");
    formVersion = latest.version;
    if (rules) fill(rules);
  });
}

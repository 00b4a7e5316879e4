// Gift gallery editor (/gift-gallery, and /gift-gallery/embed inside the dashboard): edits the
// gallery document of the signed-in creator, one card per gift rule, with a live preview drawn
// by the same code as the overlay. Saves send the gift settings version the editor loaded; when
// another window saved in between, the service refuses and the editor keeps the edits until the
// creator reloads.
import { api, errorField, errorMessage } from "./api.js";
import { $, el, setText } from "./dom.js";
import { clearFieldErrors, showFieldError } from "./field_errors.js";
import { renderGallery } from "./gallery_cards.js";
import { galleryPng } from "./gallery_png.js";

const CATEGORIES = [["auto", "自動"], ["rescue", "救済"], ["sabotage", "妨害"], ["special", "特別"]];
const NUMBERS = { size: "g-size", columns: "g-columns", image_size: "g-image-size", max_items: "g-max-items", background_opacity: "g-opacity" };
const CHECKS = { show_effect: "g-show-effect", show_details: "g-show-details", animate: "g-animate" };
const CHOICES = { theme: "g-theme", mode: "g-mode", align: "g-align", background: "g-background", text_color: "g-text-color" };

const PNG_NAME = "MIRVO-STREAM-gifts.png";
const SAVE_FAILED = "PNGを保存できませんでした。保存先の空き容量・書き込み権限を確認してください。";

let state = null;
let version = null;
let previewTimer = 0;
let previewSeq = 0;

function cardRow(entry, settings, position) {
  const card = settings && typeof settings === "object" ? settings : {};
  const row = el("li", { cls: "card-row", attrs: { "data-key": String(entry.id) } });
  const visible = el("input", { attrs: { type: "checkbox", name: "visible", "aria-label": "表示" } });
  visible.checked = card.visible !== false;
  const name = el("span", { cls: "card-name", text: entry.name, attrs: { translate: "no" } });
  const label = el("input", { attrs: { type: "text", name: "label", maxlength: "24", "aria-label": "ラベル", placeholder: entry.name, translate: "no" } });
  label.value = card.label || "";
  const image = el("input", { attrs: { type: "url", name: "image_url", maxlength: "600", "aria-label": "画像URL", placeholder: "https://" } });
  image.value = card.image_url || "";
  const category = el("select", { attrs: { name: "category", "aria-label": "分類" } });
  for (const [value, text] of CATEGORIES) category.append(el("option", { text, attrs: { value } }));
  category.value = CATEGORIES.some(([v]) => v === card.category) ? card.category : "auto";
  const order = el("input", { attrs: { type: "number", name: "order", min: "0", max: "200", inputmode: "numeric", "aria-label": "並び順" } });
  order.value = String(Number.isInteger(card.order) ? card.order : position);
  const error = el("p", { cls: "field-error", attrs: { hidden: "" } });
  row.append(visible, name, label, image, category, order, error);
  return row;
}

function fill(view, rules) {
  for (const [key, id] of Object.entries(NUMBERS)) $(id).value = String(view[key]);
  for (const [key, id] of Object.entries(CHECKS)) $(id).checked = view[key] !== false;
  for (const [key, id] of Object.entries(CHOICES)) $(id).value = String(view[key]).toLowerCase();
  const settings = view.card_settings && typeof view.card_settings === "object" ? view.card_settings : {};
  const gifts = Array.isArray(rules.gifts) ? rules.gifts : [];
  $("card-rows").replaceChildren(...gifts.map((entry, i) => cardRow(entry, settings[entry.id], i)));
  $("gallery-dirty").hidden = true;
}

function readInput() {
  const input = {};
  for (const [key, id] of Object.entries(CHOICES)) input[key] = $(id).value;
  for (const [key, id] of Object.entries(NUMBERS)) {
    const text = $(id).value.trim();
    input[key] = text === "" ? null : Number(text);
  }
  for (const [key, id] of Object.entries(CHECKS)) input[key] = $(id).checked;
  input.cards = {};
  for (const row of $("card-rows").children) {
    const get = (name) => row.querySelector(`[name="${name}"]`);
    input.cards[row.dataset.key] = {
      label: get("label").value,
      image_url: get("image_url").value,
      visible: get("visible").checked,
      category: get("category").value,
      order: Number(get("order").value) || 0,
    };
  }
  return input;
}

function rulesInput() {
  const { like, follow, gifts } = state.rules;
  return { like, follow, gifts };
}

// A refusal is shown next to the input its field key names ("size", "cards.<id>.image_url").
function showError(error) {
  const field = errorField(error);
  const message = errorMessage(error);
  const form = $("gallery-form");
  if (field && field.startsWith("cards.")) {
    const [, key, member] = field.split(".");
    const row = [...$("card-rows").children].find((r) => r.dataset.key === key);
    if (row) {
      showFieldError(row.querySelector(`[name="${member}"]`), row.querySelector(".field-error"), message);
      return;
    }
  }
  const box = field ? form.querySelector(`.field-error[data-field="${field}"]`) : null;
  if (box) showFieldError(form.querySelector(`[name="${field}"]`), box, message);
  else setText("gallery-form-error", message);
}

function clearErrors() {
  clearFieldErrors($("gallery-form"));
  setText("gallery-form-error", "");
}

function drawPreview(view) {
  const count = renderGallery($("gallery-preview"), view);
  $("preview-empty").hidden = count > 0;
}

async function preview() {
  const seq = ++previewSeq;
  try {
    const view = await api("/api/gallery/preview", {
      method: "POST",
      body: { rules: rulesInput(), gallery: readInput(), expected_version: version },
    });
    if (seq !== previewSeq) return;
    clearErrors();
    drawPreview(view);
  } catch (error) {
    if (seq !== previewSeq) return;
    clearErrors();
    showError(error);
  }
}

function schedulePreview() {
  $("gallery-dirty").hidden = false;
  setText("gallery-ok", "");
  clearTimeout(previewTimer);
  previewTimer = setTimeout(preview, 200);
}

function show(snapshot) {
  state = snapshot;
  version = snapshot.gift_settings_version;
  fill(snapshot.gallery, snapshot.rules || {});
  drawPreview(snapshot.gallery);
  const link = $("overlay-link");
  const href = `/gallery/${encodeURIComponent(snapshot.overlay_key)}`;
  link.href = href;
  link.textContent = `${location.origin}${href}`;
}

async function load() {
  clearTimeout(previewTimer);
  previewSeq += 1;
  clearErrors();
  setText("gallery-ok", "");
  try {
    show(await api("/api/me"));
    $("editor-loading").hidden = true;
    $("gallery-form").hidden = false;
  } catch (error) {
    $("editor-loading").hidden = true;
    setText("editor-error", errorMessage(error));
  }
}

async function save(event) {
  event.preventDefault();
  // A preview still pending would draw the form as it was before the answer.
  clearTimeout(previewTimer);
  previewSeq += 1;
  clearErrors();
  setText("gallery-ok", "");
  const button = $("gallery-save");
  button.disabled = true;
  try {
    show(await api("/api/gallery", { method: "POST", body: { ...readInput(), expected_version: version } }));
    setText("gallery-ok", "保存しました");
  } catch (error) {
    showError(error);
  } finally {
    button.disabled = false;
  }
}

// The desktop window's native save (the page may be the dashboard's embedded editor, whose
// window is the parent); absent in a plain browser.
function desktopSave() {
  for (const candidate of [window, window.parent]) {
    try {
      if (typeof candidate.fragtide?.save_gallery_png === "function") return (url) => candidate.fragtide.save_gallery_png(url);
    } catch {
      // A parent of another origin cannot be read: not the desktop window.
    }
  }
  return null;
}

function pngStatus(text, file = "", failed = false) {
  const status = $("gallery-png-status");
  status.hidden = false;
  status.classList.toggle("form-error", failed);
  status.classList.toggle("form-ok", !failed);
  setText("gallery-png-text", text);
  setText("gallery-png-file", file);
}

// Saves the preview, as it is shown, as a transparent PNG: through the desktop window's save
// dialog there, as a download in a plain browser.
async function exportPng() {
  const button = $("gallery-png");
  button.disabled = true;
  $("gallery-png-status").hidden = true;
  try {
    const preview = $("gallery-preview");
    if (preview.hidden) {
      pngStatus("表示するギフトがありません", "", true);
      return;
    }
    let dataUrl;
    try {
      dataUrl = await galleryPng(preview);
    } catch {
      pngStatus("PNG画像を作成できませんでした", "", true);
      return;
    }
    const save = desktopSave();
    if (!save) {
      const link = el("a", { attrs: { href: dataUrl, download: PNG_NAME } });
      document.body.append(link);
      link.click();
      link.remove();
      pngStatus("PNG画像をダウンロードしました", PNG_NAME);
      return;
    }
    let result;
    try {
      result = await save(dataUrl);
    } catch {
      result = { error: SAVE_FAILED };
    }
    if (result?.saved) pngStatus("PNG画像を保存しました", result.filename);
    else if (result?.cancelled) pngStatus("PNG保存をキャンセルしました");
    else pngStatus(String(result?.error || SAVE_FAILED), "", true);
  } finally {
    button.disabled = false;
  }
}

$("gallery-form").addEventListener("input", schedulePreview);
$("gallery-form").addEventListener("change", schedulePreview);
$("gallery-form").addEventListener("submit", save);
$("gallery-reload").addEventListener("click", load);
$("gallery-png").addEventListener("click", exportPng);
load();

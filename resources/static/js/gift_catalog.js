// The gift catalog screen of the dashboard: TikTok's gift list with the pictures the service
// caches (/gift-image/...), search over every name a gift is known by, manual refresh (with the
// wait the service asks for), the automatic refresh interval, and per gift a picture compare
// (the stored picture beside a fresh copy), the creator's Japanese display name and the record
// of what the creator saw on TikTok's screen.
import { LIMITS } from "/ui/limits.js";
import { api, ApiError, errorField, errorMessage } from "./api.js";
import { $, setText } from "./dom.js";
import { clearFieldErrors, showFieldError } from "./field_errors.js";

const STATE_LABELS = {
  empty: "未取得",
  cached: "保存済み",
  loading: "取得中…",
  ready: "最新",
  error: "取得エラー",
};

const ORIGIN_LABELS = {
  official_reviewed: "公式名",
  user_display_name: "自分の表示名",
  provider: "TikTokの名前",
};

const PAGE_SIZE = 120;        // rows drawn at once; "さらに表示" adds the next ones
const LOADING_POLL_MS = 1500; // re-read while a background fetch runs

let catalog = null;       // the last decorated catalog, with `observations`
let shownLimit = PAGE_SIZE;
let pollTimer = 0;
let waitTimer = 0;
let intervalDirty = false;
let openGiftId = null;

// ---- reading ----------------------------------------------------------------------------------

function itemsOf(data) {
  return Array.isArray(data && data.items) ? data.items : [];
}

// Keeps the creator's observations when an answer carries none (the display-name routes).
function remember(data) {
  const observations = data.observations || (catalog && catalog.observations) || {};
  catalog = { ...data, observations };
  drawCatalog();
  if (openGiftId) drawDialog();
  schedulePoll();
}

function schedulePoll() {
  clearTimeout(pollTimer);
  if (catalog && catalog.state === "loading") pollTimer = setTimeout(load, LOADING_POLL_MS);
}

async function load() {
  try {
    remember(await api("/api/gift-catalog"));
    setText("catalog-form-error", "");
  } catch (error) {
    setText("catalog-form-error", errorMessage(error));
  }
}

// ---- the list ---------------------------------------------------------------------------------

function searchKey(row) {
  const names = Array.isArray(row.search_names) ? row.search_names : [row.name];
  return [...names, row.id].join("\n").toLowerCase();
}

function matches() {
  const query = $("catalog-search").value.trim().toLowerCase();
  const rows = itemsOf(catalog);
  return query ? rows.filter((row) => searchKey(row).includes(query)) : rows;
}

function diamonds(row) {
  return Number.isInteger(row.diamond_count) ? `◆ ${row.diamond_count}` : "";
}

function setPicture(img, url) {
  if (url) {
    if (img.getAttribute("src") !== url) img.src = url;
    img.hidden = false;
  } else {
    img.removeAttribute("src");
    img.hidden = true;
  }
}

function drawItem(row) {
  const node = $("catalog-item-template").content.firstElementChild.cloneNode(true);
  node.dataset.giftId = row.id;
  setPicture(node.querySelector("img"), row.preview_url);
  node.querySelector(".c-display").textContent = row.display_name || row.name;
  const original = node.querySelector(".c-original");
  original.textContent = row.display_name && row.display_name !== row.name ? row.name : "";
  node.querySelector(".c-id").textContent = `ID ${row.id}`;
  node.querySelector(".c-diamonds").textContent = diamonds(row);
  const origin = node.querySelector(".c-origin");
  origin.textContent = ORIGIN_LABELS[row.name_origin] || ORIGIN_LABELS.provider;
  origin.dataset.origin = row.name_origin || "provider";
  const record = catalog.observations[row.id];
  if (record) {
    const seen = node.querySelector(".c-seen");
    seen.hidden = false;
    seen.textContent = record.current ? "確認記録あり" : "確認記録（古い）";
    seen.dataset.current = String(Boolean(record.current));
  }
  return node;
}

function drawList() {
  const rows = matches();
  const list = $("catalog-list");
  const fragment = document.createDocumentFragment();
  for (const row of rows.slice(0, shownLimit)) fragment.append(drawItem(row));
  list.replaceChildren(fragment);
  $("catalog-empty").hidden = rows.length > 0 || itemsOf(catalog).length === 0;
  $("catalog-more").hidden = rows.length <= shownLimit;
}

function formatTime(seconds) {
  if (typeof seconds !== "number") return "—";
  return new Date(seconds * 1000).toLocaleString("ja-JP", { hour12: false });
}

function drawCatalog() {
  const state = catalog.state || "empty";
  const badge = $("catalog-state");
  badge.dataset.state = state;
  setText(badge, STATE_LABELS[state] || state);
  $("catalog-stale").hidden = !catalog.stale || state === "loading";
  setText("catalog-fetched", formatTime(catalog.fetched_at));
  setText("catalog-count", itemsOf(catalog).length);
  const problem = catalog.error || "";
  setText("catalog-error", problem);
  $("catalog-error").hidden = !problem;
  $("catalog-refresh").disabled = state === "loading" || waitTimer !== 0;
  if (!intervalDirty && Number.isInteger(catalog.refresh_interval)) {
    $("catalog-interval").value = String(catalog.refresh_interval);
  }
  drawList();
}

// ---- manual refresh and its wait ----------------------------------------------------------------

function showWait(seconds) {
  clearInterval(waitTimer);
  let left = Math.max(0, Math.round(seconds));
  const tick = () => {
    setText("catalog-wait-seconds", left);
    $("catalog-wait").hidden = left <= 0;
    if (left <= 0) {
      clearInterval(waitTimer);
      waitTimer = 0;
      $("catalog-refresh").disabled = catalog && catalog.state === "loading";
    }
    left -= 1;
  };
  waitTimer = setInterval(tick, 1000);
  $("catalog-refresh").disabled = true;
  tick();
}

async function refresh() {
  const before = catalog ? catalog.attempted_at : null;
  const button = $("catalog-refresh");
  button.disabled = true;
  setText("catalog-form-error", "");
  try {
    const data = await api("/api/gift-catalog/refresh", { method: "POST" });
    // No new attempt and nothing running: the service asks to wait before the next one.
    const refused = data.attempted_at === before && data.state !== "loading" && data.retry_after > 0;
    remember(data);
    if (refused) showWait(data.retry_after);
  } catch (error) {
    setText("catalog-form-error", errorMessage(error));
  } finally {
    if (!waitTimer) button.disabled = catalog && catalog.state === "loading";
  }
}

async function saveInterval(event) {
  event.preventDefault();
  const form = $("catalog-interval-form");
  clearFieldErrors(form);
  const text = $("catalog-interval").value.trim();
  try {
    const data = await api("/api/gift-catalog/settings", {
      method: "POST",
      body: { refresh_interval: /^\d+$/.test(text) ? Number(text) : text },
    });
    intervalDirty = false;
    remember({ ...catalog, refresh_interval: data.refresh_interval, stale: data.stale, retry_after: data.retry_after });
  } catch (error) {
    showFieldError($("catalog-interval"), $("catalog-interval-error"), errorMessage(error));
  }
}

// ---- one gift: compare, display name, observation ------------------------------------------------

function openRow() {
  return itemsOf(catalog).find((row) => row.id === openGiftId) || null;
}

let nameShownFor = null;
let seenShownFor = null;

function drawDialog() {
  const row = openRow();
  if (!row) {
    $("gift-dialog").close();
    return;
  }
  setPicture($("gift-dialog-image"), row.preview_url);
  setText("gift-dialog-title", row.display_name || row.name);
  setText("gift-dialog-original", row.original_name || row.name);
  setText("gift-dialog-id", row.id);
  setText("gift-dialog-diamonds", diamonds(row));
  setText("gift-dialog-origin", ORIGIN_LABELS[row.name_origin] || ORIGIN_LABELS.provider);
  setText("gift-dialog-note", row.name_note || "");
  $("gift-dialog-note-wrap").hidden = !row.name_note;
  $("name-official").hidden = row.name_origin !== "official_reviewed";
  // The inputs show the current values once per opened gift; later redraws keep what is typed.
  if (nameShownFor !== row.id) {
    const own = row.name_origin === "user_display_name";
    $("name-ja").value = own ? row.name_ja : "";
    $("name-note").value = own ? row.name_note : "";
    nameShownFor = row.id;
  }
  $("name-clear").disabled = row.name_origin !== "user_display_name";
  drawRecord(row);
}

function drawRecord(row) {
  const record = catalog.observations[row.id];
  $("seen-current").hidden = !record;
  $("seen-clear").disabled = !record;
  if (record) {
    const state = $("seen-current-state");
    setText(state, record.current ? "現在の記録" : "記録後にギフト情報が変わりました");
    state.dataset.current = String(Boolean(record.current));
    setText("seen-current-text", `${record.observed_name} / ${record.context} / ${formatTime(record.checked_at)}`);
  }
  if (seenShownFor !== row.id) {
    $("seen-id").value = record ? record.observed_id : "";
    $("seen-name").value = record ? record.observed_name : "";
    $("seen-context").value = record ? record.context : "";
    $("seen-identity").checked = false;
    $("seen-image").checked = false;
    seenShownFor = row.id;
  }
}

function openDialog(giftId) {
  openGiftId = giftId;
  nameShownFor = null;
  seenShownFor = null;
  for (const id of ["compare-result", "compare-error", "name-form-error", "name-ok", "seen-form-error", "seen-ok"]) setText(id, "");
  $("compare").hidden = true;
  clearFieldErrors($("name-form"));
  clearFieldErrors($("seen-form"));
  drawDialog();
  $("gift-dialog").showModal();
}

function closeDialog() {
  openGiftId = null;
  $("gift-dialog").close();
}

// The stored picture as data, read before the compare replaces it (pages load pictures from this
// service only, so the earlier bytes are kept in the page rather than linked).
async function pictureData(url) {
  if (!url) return "";
  try {
    const response = await fetch(url, { cache: "no-store", credentials: "same-origin" });
    if (!response.ok) return "";
    const blob = await response.blob();
    return await new Promise((resolve) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result));
      reader.onerror = () => resolve("");
      reader.readAsDataURL(blob);
    });
  } catch {
    return "";
  }
}

function shortSha(sha) {
  return typeof sha === "string" ? sha.slice(0, 12) : "—";
}

async function compare() {
  const row = openRow();
  if (!row) return;
  const button = $("compare-run");
  button.disabled = true;
  setText("compare-error", "");
  setText("compare-result", "");
  try {
    const before = await pictureData(row.preview_url);
    const result = await api(`/api/gift-catalog/${encodeURIComponent(row.id)}/compare-image`, { method: "POST" });
    setPicture($("compare-before"), before);
    setText("compare-before-sha", shortSha(result.before_sha256));
    const after = result.gift && result.success ? result.gift.preview_url : "";
    setPicture($("compare-after"), after);
    setText("compare-after-sha", shortSha(result.after_sha256));
    $("compare").hidden = false;
    if (!result.success) {
      setText("compare-result", "画像を再取得できませんでした。保存済みの画像はそのままです。");
    } else if (result.changed) {
      setText("compare-result", "画像が変わりました。確認記録は比較画面の画像で行ってください。");
    } else if (result.before_sha256 === null) {
      setText("compare-result", "画像を初めて保存しました。");
    } else {
      setText("compare-result", "画像は変わっていません。");
    }
    await load();
  } catch (error) {
    setText("compare-error", errorMessage(error));
  } finally {
    button.disabled = false;
  }
}

const NAME_FIELDS = { name_ja: "name-ja", note: "name-note" };

async function saveName(event) {
  event.preventDefault();
  const row = openRow();
  if (!row) return;
  clearFieldErrors($("name-form"));
  setText("name-form-error", "");
  setText("name-ok", "");
  try {
    const data = await api(`/api/gift-catalog/${encodeURIComponent(row.id)}/display-name`, {
      method: "PUT",
      body: { name_ja: $("name-ja").value, note: $("name-note").value },
    });
    nameShownFor = null;
    remember(data);
    setText("name-ok", "表示名を保存しました");
  } catch (error) {
    const id = NAME_FIELDS[errorField(error)] || (error instanceof ApiError && error.status === 422 ? "name-ja" : null);
    if (id) showFieldError($(id), $(`${id}-error`), errorMessage(error));
    else setText("name-form-error", errorMessage(error));
  }
}

async function clearName() {
  const row = openRow();
  if (!row) return;
  setText("name-form-error", "");
  setText("name-ok", "");
  try {
    const data = await api(`/api/gift-catalog/${encodeURIComponent(row.id)}/display-name`, { method: "DELETE" });
    nameShownFor = null;
    remember(data);
    setText("name-ok", "表示名を削除しました");
  } catch (error) {
    setText("name-form-error", errorMessage(error));
  }
}

const SEEN_FIELDS = {
  observed_id: "seen-id",
  observed_name: "seen-name",
  context: "seen-context",
  image_matches: "seen-image",
};

async function saveRecord(event) {
  event.preventDefault();
  const row = openRow();
  if (!row) return;
  clearFieldErrors($("seen-form"));
  setText("seen-form-error", "");
  setText("seen-ok", "");
  try {
    const record = await api(`/api/gift-catalog/${encodeURIComponent(row.id)}/observation`, {
      method: "POST",
      body: {
        observed_id: $("seen-id").value,
        observed_name: $("seen-name").value,
        context: $("seen-context").value,
        identity_checked: $("seen-identity").checked,
        image_matches: $("seen-image").checked,
        // The picture the creator looked at; the service refuses when it has changed since.
        expected_image_url: row.preview_url || "",
      },
    });
    catalog.observations = { ...catalog.observations, [row.id]: { ...record, current: true } };
    seenShownFor = null;
    drawCatalog();
    drawDialog();
    setText("seen-ok", "記録しました");
  } catch (error) {
    const id = SEEN_FIELDS[errorField(error)];
    const box = id === "seen-image" ? $("seen-image-error") : id ? $(`${id}-error`) : null;
    if (id) showFieldError($(id), box, errorMessage(error));
    else setText("seen-form-error", errorMessage(error));
    if (error instanceof ApiError && error.status === 409) load();
  }
}

async function clearRecord() {
  const row = openRow();
  if (!row) return;
  setText("seen-form-error", "");
  setText("seen-ok", "");
  try {
    await api(`/api/gift-catalog/${encodeURIComponent(row.id)}/observation`, { method: "DELETE" });
    const { [row.id]: _removed, ...rest } = catalog.observations;
    catalog.observations = rest;
    seenShownFor = null;
    drawCatalog();
    drawDialog();
    setText("seen-ok", "記録を削除しました");
  } catch (error) {
    setText("seen-form-error", errorMessage(error));
  }
}

// ---- set-up -------------------------------------------------------------------------------------

function applyLimits() {
  const interval = $("catalog-interval");
  interval.min = String(LIMITS.refresh_interval.min);
  interval.max = String(LIMITS.refresh_interval.max);
  setText("catalog-interval-range", `${LIMITS.refresh_interval.min}–${LIMITS.refresh_interval.max}`);
  $("name-ja").maxLength = LIMITS.gift_display_name.max;
  $("name-note").maxLength = LIMITS.gift_name_note.max;
  $("seen-id").maxLength = LIMITS.observed_id.max;
  $("seen-name").maxLength = LIMITS.observed_name.max;
  $("seen-context").maxLength = LIMITS.observation_context.max;
}

export function initGiftCatalog() {
  applyLimits();
  let searchFrame = 0;
  $("catalog-search").addEventListener("input", () => {
    shownLimit = PAGE_SIZE;
    cancelAnimationFrame(searchFrame);
    searchFrame = requestAnimationFrame(() => { if (catalog) drawList(); });
  });
  $("catalog-more").addEventListener("click", () => {
    shownLimit += PAGE_SIZE;
    drawList();
  });
  $("catalog-list").addEventListener("click", (event) => {
    const item = event.target.closest(".catalog-item");
    if (item) openDialog(item.dataset.giftId);
  });
  $("catalog-refresh").addEventListener("click", refresh);
  $("catalog-interval").addEventListener("input", () => { intervalDirty = true; });
  $("catalog-interval-form").addEventListener("submit", saveInterval);
  $("gift-dialog-close").addEventListener("click", closeDialog);
  $("gift-dialog").addEventListener("close", () => { openGiftId = null; });
  $("compare-run").addEventListener("click", compare);
  $("name-form").addEventListener("submit", saveName);
  $("name-clear").addEventListener("click", clearName);
  $("seen-form").addEventListener("submit", saveRecord);
  $("seen-clear").addEventListener("click", clearRecord);
  load();
}

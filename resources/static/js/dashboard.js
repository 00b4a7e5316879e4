// The creator's dashboard: the private snapshot from /api/me, then live updates over the private
// state stream (/api/live), drawn at the next animation frame after each message. Without a valid
// session the page goes to /login.
import { api, ApiError, errorMessage } from "./api.js";
import { initConnectionPanel, showConnection } from "./connection_panel.js";
import { $, frameDrawer, replay, setText } from "./dom.js";
import { showEvents } from "./event_log.js";
import { initGiftCatalog } from "./gift_catalog.js";
import { initNoticeSettings } from "./notice_settings.js";
import { connectLive } from "./live.js";
import { initRulesEditor, showRules } from "./rules_editor.js";
import { initSettingsForms, showConfig, showHudTheme } from "./settings_forms.js";
import { initSimulator, showGiftChoices } from "./simulator.js";

let live = null;
let last = null;

const STATUS_TEXTS = {
  connecting: "接続中…",
  open: "ライブ更新中",
  reconnecting: "再接続中…",
  offline: "オフライン",
  ended: "セッション終了",
};

function showLiveState(state) {
  $("live-pill").dataset.state = state;
  setText("live-text", STATUS_TEXTS[state]);
  const banner = $("banner");
  if (state === "offline") {
    banner.dataset.kind = "offline";
    setText("banner-text", "サービスとの接続が切れています。再接続を試みています…");
    $("banner-login").hidden = true;
    banner.hidden = false;
  } else if (state === "ended") {
    banner.dataset.kind = "ended";
    setText("banner-text", "セッションが終了しました。もう一度ログインしてください。");
    $("banner-login").hidden = false;
    banner.hidden = false;
  } else {
    banner.hidden = true;
  }
}

function showCounter(id, value) {
  const node = $(id);
  if (node.textContent !== String(value)) {
    setText(node, value);
    if (last) replay(node, "bump");
  }
}

// A profile linked to a cloud account shows where its settings stand, with the way to the sync
// screen; a local profile shows nothing.
const CLOUD_STATES = {
  synced: "クラウド同期済み",
  pending: "クラウド未送信",
  setup: "クラウド同期の設定待ち",
  error: "クラウド同期エラー",
};

function showCloud(cloud) {
  const link = $("cloud-state");
  link.hidden = !cloud;
  if (!cloud) return;
  const state = cloud.error ? "error" : !cloud.ready ? "setup" : cloud.pending ? "pending" : "synced";
  link.dataset.state = state;
  link.textContent = CLOUD_STATES[state];
  link.title = cloud.error || "";
}

function render(s) {
  setText("user-name", s.name);
  showCounter("kills", s.kills);
  showCounter("target", s.target);
  setText("remaining", s.remaining);
  const progress = Math.max(0, Math.min(100, Number(s.progress) || 0));
  setText("progress-text", `${progress}%`);
  $("progress").setAttribute("aria-valuenow", String(progress));
  $("progress-bar").style.width = `${progress}%`;
  $("completed").hidden = !s.completed;
  $("progress").closest(".scoreboard").classList.toggle("is-complete", Boolean(s.completed));
  setText("stream-no", `#${s.stream_no}`);
  setText("likes", s.likes);
  setText("matches", s.matches);
  setText("game-kills", s.game_kills);
  setText("last-event", s.last_event || "—");
  showEvents(s.events);
  if (s.overlay_key) showOverlay(s.overlay_key);
  showRules(s.rules, s.gift_settings_version);
  showGiftChoices(s.rules);
  showConfig(s);
  showHudTheme(s.theme);
  if (Object.prototype.hasOwnProperty.call(s, "connection")) showConnection(s.connection);
  showCloud(s.cloud);
  last = s;
  $("loading").hidden = true;
  $("board").hidden = false;
}

const draw = frameDrawer(render);

// ---- overlay URL and preview -------------------------------------------------------------------

let overlayKey = "";

function showOverlay(key) {
  if (key === overlayKey) return;
  overlayKey = key;
  const url = `${location.origin}/overlay/${key}`;
  $("overlay-url").value = url;
  $("open-overlay").href = url;
  $("preview").src = `/overlay/${key}`;
}

function scalePreview() {
  const box = $("preview-box");
  $("preview").style.transform = `scale(${box.clientWidth / 1920})`;
}

async function copyUrl() {
  const input = $("overlay-url");
  const button = $("copy-url");
  try {
    await navigator.clipboard.writeText(input.value);
  } catch {
    input.select();
    document.execCommand("copy");
  }
  button.textContent = "コピーしました";
  setTimeout(() => { button.textContent = "コピー"; }, 1500);
}

// ---- session -----------------------------------------------------------------------------------

function toLogin() {
  location.href = "/login";
}

async function logout() {
  if (live) live.stop();
  try {
    await api("/api/auth/logout", { method: "POST" });
  } catch (error) {
    if (!(error instanceof ApiError && error.status === 401)) {
      setText("page-error", errorMessage(error));
      startLive();
      return;
    }
  }
  toLogin();
}

// A close with 4401 means the session ended. Any other close is checked against /api/me: a 401
// ends too, an unreachable service shows as offline while the stream keeps retrying.
async function onClose(code) {
  if (code === 4401) {
    showLiveState("ended");
    return false;
  }
  try {
    await api("/api/me");
  } catch (error) {
    if (error instanceof ApiError && error.status === 401) {
      showLiveState("ended");
      return false;
    }
    showLiveState("offline");
  }
  return true;
}

function startLive() {
  live = connectLive("/api/live", {
    onSnapshot: draw,
    onStatus: (status, failures) => {
      if (status === "reconnecting" && failures >= 2) showLiveState("offline");
      else if (status !== "reconnecting" || $("live-pill").dataset.state !== "offline") showLiveState(status);
    },
    onClose,
  });
}

async function start() {
  initRulesEditor({ saved: draw });
  initSimulator();
  initSettingsForms({ snapshot: draw });
  initConnectionPanel({ changed: (connection) => showConnection(connection) });
  $("copy-url").addEventListener("click", copyUrl);
  $("logout").addEventListener("click", logout);
  new ResizeObserver(scalePreview).observe($("preview-box"));

  let me;
  try {
    me = await api("/api/me");
    render(me);
  } catch (error) {
    if (error instanceof ApiError && error.status === 401) return toLogin();
    $("loading").hidden = true;
    setText("page-error", errorMessage(error));
    return;
  }
  initGiftCatalog();
  initNoticeSettings({ overlayKey: me.overlay_key });
  startLive();
}

start();

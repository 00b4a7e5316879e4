// The creator's dashboard: the private snapshot from /api/me, then live updates over the private
// state stream. Without a valid session the page goes to /login.
import { api, ApiError, errorMessage } from "./api.js";
import { connectLive } from "./live.js";

const $ = (id) => document.getElementById(id);

function setText(id, value) {
  const el = $(id);
  const text = value === null || value === undefined ? "" : String(value);
  if (el.textContent !== text) el.textContent = text;
}

function renderEvents(events) {
  const list = $("events");
  list.replaceChildren();
  for (const event of events || []) {
    const item = document.createElement("li");
    const label = document.createElement("span");
    label.textContent = event.label;
    item.append(label);
    if (event.field && event.delta) {
      const delta = document.createElement("span");
      delta.className = `delta ${event.delta > 0 ? "up" : "down"}`;
      delta.setAttribute("translate", "no");
      delta.textContent = `${event.field === "kills" ? "KILLS" : "TARGET"} ${event.delta > 0 ? "+" : ""}${event.delta}`;
      item.append(delta);
    }
    list.append(item);
  }
  $("no-events").hidden = (events || []).length > 0;
}

function render(s) {
  setText("user-name", s.name);
  setText("kills", s.kills);
  setText("target", s.target);
  setText("remaining", s.remaining);
  setText("progress-text", `${s.progress}%`);
  $("progress-bar").style.width = `${Math.max(0, Math.min(100, s.progress))}%`;
  $("completed").hidden = !s.completed;
  setText("stream-no", `#${s.stream_no}`);
  setText("game", s.game);
  setText("matches", s.matches);
  setText("likes", s.likes);
  setText("last-event", s.last_event);
  if (s.overlay_key) $("overlay-url").value = `${location.origin}/overlay/${s.overlay_key}`;
  renderEvents(s.events);
  $("loading").hidden = true;
  $("board").hidden = false;
}

function toLogin() {
  location.href = "/login";
}

$("copy-url").addEventListener("click", async () => {
  const input = $("overlay-url");
  try {
    await navigator.clipboard.writeText(input.value);
  } catch {
    input.select();
    document.execCommand("copy");
  }
  const button = $("copy-url");
  button.textContent = "コピーしました";
  setTimeout(() => { button.textContent = "コピー"; }, 1500);
});

$("logout").addEventListener("click", async () => {
  try {
    await api("/api/auth/logout", { method: "POST" });
  } catch (error) {
    if (!(error instanceof ApiError && error.status === 401)) {
      $("page-error").textContent = errorMessage(error);
      return;
    }
  }
  toLogin();
});

async function start() {
  try {
    render(await api("/api/me"));
  } catch (error) {
    if (error instanceof ApiError && error.status === 401) return toLogin();
    $("loading").hidden = true;
    $("page-error").textContent = errorMessage(error);
    return;
  }
  connectLive("/api/live", {
    onSnapshot: render,
    onStatus: (status) => $("live-dot").classList.toggle("on", status === "open"),
    // 4401: the session ended (logged out elsewhere or expired). A refused upgrade only shows as
    // an abnormal close, so the session is checked before trying again.
    onClose: (code) => {
      if (code === 4401) {
        toLogin();
        return false;
      }
      api("/api/me").catch((error) => {
        if (error instanceof ApiError && error.status === 401) toLogin();
      });
      return true;
    },
  });
}

start();

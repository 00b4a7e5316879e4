// Admin screens: overview, demo users, gift rules, notices, updates and the logs. Every write
// sends the session's x-csrf-token; record data is shown as text, never as markup.
const $ = (id) => document.getElementById(id);
const t = (text) => (window.MIRVO_I18N ? window.MIRVO_I18N.t(text) : text);
let csrf = "";
let selectedUser = null;

function showError(detail) {
  $("admin-error").textContent = detail ? t(detail) : "";
}

async function api(method, path, body) {
  const init = { method, credentials: "same-origin", headers: {} };
  if (method !== "GET") init.headers["x-csrf-token"] = csrf;
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  if (res.status === 401) {
    window.location.assign("/admin/login");
    throw new Error("signed out");
  }
  const data = await res.json().catch(() => ({}));
  if (!res.ok) {
    showError(typeof data.detail === "string" ? data.detail : "操作に失敗しました");
    throw new Error(String(res.status));
  }
  showError("");
  return data;
}

function fillRows(tbody, rows, columns, onPick) {
  const body = $(tbody);
  body.replaceChildren();
  for (const row of rows) {
    const tr = document.createElement("tr");
    for (const column of columns) {
      const td = document.createElement("td");
      td.textContent = String(typeof column === "function" ? column(row) : row[column]);
      td.setAttribute("translate", "no");
      tr.append(td);
    }
    if (onPick) {
      tr.tabIndex = 0;
      tr.addEventListener("click", () => onPick(row));
    }
    body.append(tr);
  }
}

const loaders = {
  async overview() {
    const o = await api("GET", "/api/admin/overview");
    const list = $("overview");
    list.replaceChildren();
    for (const [label, key] of [["登録", "registered"], ["有効", "active"], ["接続中", "connected"], ["セッション", "sessions"]]) {
      const dt = document.createElement("dt");
      dt.textContent = label;
      const dd = document.createElement("dd");
      dd.textContent = String(o[key]);
      dd.id = "overview-" + key;
      list.append(dt, dd);
    }
  },
  async users() {
    const q = encodeURIComponent($("user-query").value);
    const users = await api("GET", "/api/admin/users?q=" + q);
    fillRows("user-rows", users, ["id", "name", "email", "status", (u) => (u.connected ? "✓" : "-")], openUser);
  },
  async gifts() {
    fillRows("gift-rows", await api("GET", "/api/admin/gifts"), ["id", "name", "gift_id", "action", "amount", "enabled"]);
  },
  async notices() {
    fillRows("notice-rows", await api("GET", "/api/admin/notices"), ["id", "title", "status", "updated_at"]);
  },
  async updates() {
    fillRows("update-rows", await api("GET", "/api/admin/updates"), ["id", "version", "url", "status", "updated_at"]);
  },
  async errors() {
    fillRows("error-rows", await api("GET", "/api/admin/errors"), ["created_at", "source", "severity", "message"]);
  },
  async audit() {
    fillRows("audit-rows", await api("GET", "/api/admin/audit"), ["created_at", "actor", "action", "target", "details"]);
  },
};

async function openUser(row) {
  const user = await api("GET", "/api/admin/users/" + row.id);
  selectedUser = user.id;
  $("user-name").textContent = user.name + " (" + user.status + ")";
  $("user-rules").textContent = JSON.stringify(user.rules, null, 2);
  $("user-detail").hidden = false;
}

async function setSuspended(suspended) {
  if (selectedUser === null) return;
  await api("POST", "/api/admin/users/" + selectedUser + "/suspension", { suspended, reason: $("suspend-reason").value });
  await loaders.users();
  await openUser({ id: selectedUser });
}

function showTab(name) {
  for (const button of document.querySelectorAll("[data-tab]")) {
    button.setAttribute("aria-selected", String(button.dataset.tab === name));
  }
  for (const section of document.querySelectorAll(".tab")) section.hidden = section.id !== "tab-" + name;
  loaders[name]().catch(() => {});
}

function onSubmit(id, send) {
  $(id).addEventListener("submit", async (event) => {
    event.preventDefault();
    try {
      await send();
    } catch (e) {
      // the error line already says what failed
    }
  });
}

async function start() {
  const session = await api("GET", "/api/admin/session");
  csrf = session.csrf;
  $("identity-label").textContent = t(session.identity_label);
  for (const button of document.querySelectorAll("[data-tab]")) {
    button.addEventListener("click", () => showTab(button.dataset.tab));
  }
  onSubmit("user-search", () => loaders.users());
  $("suspend").addEventListener("click", () => setSuspended(true).catch(() => {}));
  $("restore").addEventListener("click", () => setSuspended(false).catch(() => {}));
  onSubmit("gift-form", async () => {
    await api("PUT", "/api/admin/gifts/" + encodeURIComponent($("gift-key").value), {
      name: $("gift-name").value,
      gift_id: $("gift-tiktok").value,
      action: $("gift-action").value,
      amount: Number($("gift-amount").value),
      enabled: $("gift-enabled").checked,
    });
    await loaders.gifts();
  });
  onSubmit("notice-form", async () => {
    await api("PUT", "/api/admin/notices/" + encodeURIComponent($("notice-key").value), {
      title: $("notice-title").value,
      body: $("notice-body").value,
      status: $("notice-status").value,
    });
    await loaders.notices();
  });
  onSubmit("update-form", async () => {
    await api("PUT", "/api/admin/updates/" + encodeURIComponent($("update-key").value), {
      version: $("update-version").value,
      notes: $("update-notes").value,
      url: $("update-url").value,
      status: $("update-status").value,
    });
    await loaders.updates();
  });
  $("logout").addEventListener("click", async () => {
    try {
      await api("POST", "/api/admin/logout");
    } finally {
      window.location.assign("/admin/login");
    }
  });
  showTab("overview");
}

start().catch(() => {});

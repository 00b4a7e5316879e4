// The sync screen: the settings of this PC and of the cloud side by side, and the three ways to
// reconcile them (take the cloud's, send this PC's, or move an old local profile's settings in
// after checking its password). The choice is sent with the two versions the user compared, so
// the service refuses it when either side changed since.
import { api, errorMessage } from "./api.js";
import { $, el, setText } from "./dom.js";

let state = null;
let ticket = "";

// A short readable summary of a settings document.
function summary(document) {
  const box = el("div");
  const list = el("dl");
  const config = document.config;
  const rows = [
    ["表示名", config.name],
    ["ゲーム", config.game],
    ["基本目標", config.base_target],
    ["テーマ", config.theme],
    ["いいね", `${document.rules.like.step} → ${document.rules.like.action} ${document.rules.like.amount}`],
    ["フォロー", `${document.rules.follow.action} ${document.rules.follow.amount}`],
    ["ギフトルール", `${document.rules.gifts.length}`],
    ["ギャラリー", `${document.gallery.theme} / ${document.gallery.mode}`],
  ];
  for (const [label, value] of rows) {
    list.append(el("dt", { text: label }), el("dd", { text: value, attrs: { translate: "no" } }));
  }
  box.append(list);
  const gifts = el("ul", { cls: "gifts" });
  for (const gift of document.rules.gifts) {
    gifts.append(el("li", { text: `${gift.name}: ${gift.action} ${gift.amount}`, attrs: { translate: "no" } }));
  }
  if (document.rules.gifts.length) box.append(gifts);
  return box;
}

function choice() {
  const checked = document.querySelector('input[name="choice"]:checked');
  return checked ? checked.value : "";
}

function showMigration() {
  $("migration").hidden = choice() !== "import_local";
}

async function load() {
  setText("state-error", "");
  setText("sync-error", "");
  try {
    state = await api("/api/cloud/state");
  } catch (error) {
    $("compare").hidden = true;
    $("sync-form").hidden = true;
    setText("state-error", errorMessage(error));
    return;
  }
  $("local-summary").replaceChildren(summary(state.local));
  if (state.cloud) {
    $("cloud-summary").replaceChildren(summary(state.cloud));
  } else {
    $("cloud-summary").replaceChildren(el("p", { cls: "muted", text: "クラウド設定はまだありません" }));
  }
  setText("cloud-error", state.cloud_error);
  $("choice-download").disabled = !state.cloud;
  if (!state.cloud && choice() === "download") $("choice-download").checked = false;
  $("compare").hidden = false;
  $("sync-form").hidden = false;
  $("confirmed").checked = false;
}

document.querySelectorAll('input[name="choice"]').forEach((input) => input.addEventListener("change", showMigration));

$("preview").addEventListener("click", async () => {
  setText("sync-error", "");
  ticket = "";
  $("old-summary").replaceChildren();
  try {
    const reply = await api("/api/cloud/migration/preview", {
      method: "POST",
      body: { email: $("old-email").value, password: $("old-password").value },
    });
    ticket = reply.ticket;
    $("old-summary").replaceChildren(summary(reply.document));
  } catch (error) {
    setText("sync-error", errorMessage(error));
  }
});

$("reload").addEventListener("click", load);

$("sync-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  setText("sync-error", "");
  const submit = $("sync-submit");
  submit.disabled = true;
  try {
    const reply = await api("/api/cloud/resolve", {
      method: "POST",
      body: {
        choice: choice(),
        version: state.version,
        local_version: state.local_version,
        confirmed: $("confirmed").checked,
        ticket: choice() === "import_local" ? ticket : "",
      },
    });
    location.href = reply.next || "/dashboard";
    return;
  } catch (error) {
    setText("sync-error", errorMessage(error));
  }
  submit.disabled = false;
});

load();

// Cloud sign-up and login on the login page. A sign-up only starts the e-mail confirmation (no
// local session yet); a login makes a local session linked to the cloud account and moves to the
// page the service names (the sync screen until the settings are reconciled). The page opened
// with ?email_confirmation=returned comes back from the confirmation page.
import { api, errorMessage } from "./api.js";
import { $, setText } from "./dom.js";

const form = $("cloud-form");
const tabs = { login: $("cloud-tab-login"), register: $("cloud-tab-register") };
const nameRow = $("cloud-name-row");
const submit = $("cloud-submit");
const errorBox = $("cloud-error");
const messageBox = $("cloud-message");

let mode = "login";

function submitLabel() {
  return mode === "register" ? "確認メールを送信" : "クラウドでログイン";
}

function showMode(next) {
  mode = next;
  tabs.login.setAttribute("aria-selected", String(mode === "login"));
  tabs.register.setAttribute("aria-selected", String(mode === "register"));
  nameRow.hidden = mode !== "register";
  $("cloud-password").autocomplete = mode === "register" ? "new-password" : "current-password";
  setText(submit, submitLabel());
  setText(errorBox, "");
  setText(messageBox, "");
}

tabs.login.addEventListener("click", () => showMode("login"));
tabs.register.addEventListener("click", () => showMode("register"));

form.addEventListener("submit", async (event) => {
  event.preventDefault();
  setText(errorBox, "");
  setText(messageBox, "");
  submit.disabled = true;
  setText(submit, "処理中…");
  const body = { email: $("cloud-email").value, password: $("cloud-password").value };
  if (mode === "register") body.name = $("cloud-name").value;
  try {
    const reply = await api(`/api/cloud/auth/${mode}`, { method: "POST", body });
    if (mode === "login") {
      location.href = reply.next || "/dashboard";
      return;
    }
    setText(messageBox, reply.message);
    $("cloud-password").value = "";
  } catch (error) {
    setText(errorBox, errorMessage(error));
  }
  submit.disabled = false;
  setText(submit, submitLabel());
});

if (new URLSearchParams(location.search).get("email_confirmation") === "returned") {
  $("cloud-returned").hidden = false;
}
showMode("login");

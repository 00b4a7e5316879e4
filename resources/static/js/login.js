// Login and registration. On success the session cookie is set by the service and the page
// moves to the dashboard; a refusal shows the service's detail next to the form.
import { api, errorMessage } from "./api.js";

const form = document.getElementById("auth-form");
const tabs = { login: document.getElementById("tab-login"), register: document.getElementById("tab-register") };
const nameRow = document.getElementById("name-row");
const email = document.getElementById("email");
const password = document.getElementById("password");
const displayName = document.getElementById("name");
const submit = document.getElementById("submit");
const errorBox = document.getElementById("form-error");

let mode = location.hash === "#register" ? "register" : "login";

// Labels are set in Japanese; the display-language script translates them.
function submitLabel() {
  return mode === "register" ? "新規登録して開始" : "ログイン";
}

function showMode(next) {
  mode = next;
  tabs.login.setAttribute("aria-selected", String(mode === "login"));
  tabs.register.setAttribute("aria-selected", String(mode === "register"));
  nameRow.hidden = mode !== "register";
  password.autocomplete = mode === "register" ? "new-password" : "current-password";
  submit.textContent = submitLabel();
  errorBox.textContent = "";
}

tabs.login.addEventListener("click", () => showMode("login"));
tabs.register.addEventListener("click", () => showMode("register"));

form.addEventListener("submit", async (event) => {
  event.preventDefault();
  errorBox.textContent = "";
  submit.disabled = true;
  submit.textContent = "処理中…";
  const body = mode === "register"
    ? { email: email.value, password: password.value, name: displayName.value }
    : { email: email.value, password: password.value };
  try {
    await api(mode === "register" ? "/api/auth/register" : "/api/auth/login", { method: "POST", body });
    location.href = "/dashboard";
  } catch (error) {
    errorBox.textContent = errorMessage(error);
    submit.disabled = false;
    submit.textContent = submitLabel();
  }
});

showMode(mode);

// Already signed in: go straight on.
api("/api/me").then(() => { location.href = "/dashboard"; }, () => {});

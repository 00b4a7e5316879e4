// Login and registration. On success the session cookie is set by the service and the page
// moves to the dashboard; a refusal shows the service's detail next to the field it concerns,
// or under the form when it concerns no single field.
import { LIMITS } from "/ui/limits.js";
import { api, errorField, errorMessage } from "./api.js";
import { clearFieldErrors, showFieldError } from "./field_errors.js";

const form = document.getElementById("auth-form");
const tabs = { login: document.getElementById("tab-login"), register: document.getElementById("tab-register") };
const title = document.getElementById("auth-title");
const nameRow = document.getElementById("name-row");
const email = document.getElementById("email");
const password = document.getElementById("password");
const displayName = document.getElementById("name");
const submit = document.getElementById("submit");
const errorBox = document.getElementById("form-error");

let mode = location.hash === "#register" ? "register" : "login";

// The input of each field key the service names in a refusal.
const INPUTS = { email, password, name: displayName };

email.maxLength = LIMITS.email.max;
password.minLength = LIMITS.password.min;
password.maxLength = LIMITS.password.max;
displayName.maxLength = LIMITS.display_name.max;

// Labels are set in Japanese; the display-language script translates them.
function submitLabel() {
  return mode === "register" ? "新規登録して開始" : "ログイン";
}

function clearErrors() {
  clearFieldErrors(form);
  errorBox.textContent = "";
}

function showMode(next) {
  mode = next;
  tabs.login.setAttribute("aria-selected", String(mode === "login"));
  tabs.register.setAttribute("aria-selected", String(mode === "register"));
  title.textContent = mode === "register" ? "新規登録" : "ログイン";
  nameRow.hidden = mode !== "register";
  password.autocomplete = mode === "register" ? "new-password" : "current-password";
  submit.textContent = submitLabel();
  clearErrors();
}

tabs.login.addEventListener("click", () => showMode("login"));
tabs.register.addEventListener("click", () => showMode("register"));

form.addEventListener("submit", async (event) => {
  event.preventDefault();
  clearErrors();
  submit.disabled = true;
  submit.textContent = "処理中…";
  const body = mode === "register"
    ? { email: email.value, password: password.value, name: displayName.value }
    : { email: email.value, password: password.value };
  try {
    await api(mode === "register" ? "/api/auth/register" : "/api/auth/login", { method: "POST", body });
    location.href = "/dashboard";
  } catch (error) {
    const detail = errorMessage(error);
    const input = INPUTS[errorField(error)];
    if (input && !input.closest("[hidden]")) {
      showFieldError(input, document.getElementById(`${input.id}-error`), detail);
      input.focus();
    } else {
      errorBox.textContent = detail;
    }
    submit.disabled = false;
    submit.textContent = submitLabel();
  }
});

showMode(mode);

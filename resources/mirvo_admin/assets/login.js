// Login page: shows the sign-in ways the service offers and submits the demo code.
const $ = (id) => document.getElementById(id);
const t = (text) => (window.MIRVO_I18N ? window.MIRVO_I18N.t(text) : text);

async function showWays() {
  const res = await fetch("/admin/auth/status", { credentials: "same-origin" });
  if (!res.ok) return;
  const status = await res.json();
  $("demo-section").hidden = !status.offline_demo;
  $("google-section").hidden = !status.google_available;
  $("unavailable").hidden = status.offline_demo || status.google_available;
}

$("demo-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  $("login-error").textContent = "";
  const res = await fetch("/admin/auth/demo", {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ code: $("demo-code").value }),
  });
  if (res.ok && res.redirected) {
    window.location.assign("/admin");
    return;
  }
  let detail = "ログインできませんでした";
  try {
    detail = (await res.json()).detail || detail;
  } catch (e) {
    // not JSON: keep the general message
  }
  $("login-error").textContent = t(detail);
});

showWays();

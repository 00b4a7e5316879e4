// The receiver connection panel: status of the live event receiver that serves this creator,
// the choice of event source (TikFinity or TikTok LIVE directly) and connect / disconnect. It is
// driven by the `connection` member of the private stream and stays hidden while the service
// reports no receiver status in it (no member, or an object without `state`).
import { LIMITS } from "/ui/limits.js";
import { api, errorField, errorMessage } from "./api.js";
import { $, setText } from "./dom.js";
import { clearFieldErrors, showFieldError } from "./field_errors.js";

const form = $("conn-form");
let profileShown = "";
let profileDirty = false;
let onChange = () => {};

function showUniqueRow() {
  $("conn-unique-row").hidden = $("conn-provider").value !== "tiktoklive";
}

export function showConnection(connection) {
  const panel = $("connection-panel");
  if (!connection || typeof connection !== "object" || !connection.state) {
    panel.hidden = true;
    return;
  }
  panel.hidden = false;
  $("conn-dot").dataset.state = connection.state || "disconnected";
  setText("conn-label", connection.label || connection.state || "");
  setText("conn-source", connection.source_label || "");
  const live = [connection.live_label, connection.room_id ? `#${connection.room_id}` : ""].filter(Boolean).join(" ");
  setText("conn-live", live);
  const problem = connection.last_error || "";
  setText("conn-error", problem);
  $("conn-error").hidden = !problem;
  setText("conn-received", connection.received ?? 0);
  setText("conn-applied", connection.applied ?? 0);
  setText("conn-rejected", connection.rejected ?? 0);
  const receiving = Boolean(connection.owner && connection.enabled);
  $("conn-connect").disabled = receiving;
  $("conn-disconnect").disabled = !receiving;

  const profile = JSON.stringify([connection.provider, connection.unique_id]);
  if (!profileDirty && profile !== profileShown) {
    $("conn-provider").value = connection.provider === "tiktoklive" ? "tiktoklive" : "tikfinity";
    $("conn-unique-id").value = connection.unique_id || "";
    profileShown = profile;
    showUniqueRow();
  }
}

// Puts a refusal on the field it concerns, else under the form.
function showError(error) {
  const detail = errorMessage(error);
  const field = errorField(error);
  if (field === "provider") return showFieldError($("conn-provider"), $("conn-provider-error"), detail);
  if (field === "unique_id") {
    $("conn-unique-row").hidden = false;
    return showFieldError($("conn-unique-id"), $("conn-unique-id-error"), detail);
  }
  setText("conn-form-error", detail);
}

async function run(path, body) {
  clearFieldErrors(form);
  setText("conn-form-error", "");
  try {
    const connection = await api(path, { method: "POST", body });
    profileDirty = false;
    profileShown = "";
    showConnection(connection);
    onChange(connection);
  } catch (error) {
    showError(error);
  }
}

export function initConnectionPanel({ changed }) {
  onChange = changed;
  $("conn-unique-id").maxLength = LIMITS.unique_id.max;
  $("conn-provider").addEventListener("change", showUniqueRow);
  form.addEventListener("input", () => { profileDirty = true; });
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    run("/api/live-config", { provider: $("conn-provider").value, unique_id: $("conn-unique-id").value.trim() });
  });
  $("conn-connect").addEventListener("click", () => run("/api/connection/connect"));
  $("conn-disconnect").addEventListener("click", () => run("/api/connection/disconnect"));
}

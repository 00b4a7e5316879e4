// The page the confirmation e-mail's link lands on: it can only ask the desktop window to come
// forward on its login page. It carries no identity; the login there checks the confirmation.
import { api, errorMessage } from "./api.js";
import { $, setText } from "./dom.js";

const button = $("return-to-app");
button.addEventListener("click", async () => {
  button.disabled = true;
  setText("return-message", "");
  setText("return-error", "");
  try {
    const reply = await api("/api/cloud/return-to-app", { method: "POST" });
    setText("return-message", reply.message);
  } catch (error) {
    setText("return-error", errorMessage(error));
  }
  button.disabled = false;
});

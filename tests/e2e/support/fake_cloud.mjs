// The fake cloud project that run.sh starts beside the service, reached the way the service
// reaches it (its host name over HTTPS, trusting the fake's own CA). Tests use it to add and
// confirm accounts and to play another device of the same account.
import { readFileSync } from "node:fs";
import https from "node:https";

const INFO = JSON.parse(readFileSync(process.env.FAKE_CLOUD_INFO, "utf8"));
const CA = readFileSync(INFO.ca_file);

// One call to the fake: {status, body}.
export function cloudCall(method, path, { body, token } = {}) {
  const payload = body === undefined ? undefined : JSON.stringify(body);
  const headers = { Host: INFO.host, apikey: INFO.key, "Content-Type": "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  if (payload !== undefined) headers["Content-Length"] = Buffer.byteLength(payload);
  return new Promise((resolve, reject) => {
    const request = https.request(
      { host: "127.0.0.1", port: INFO.port, servername: INFO.host, ca: CA, method, path, headers },
      (response) => {
        let text = "";
        response.setEncoding("utf8");
        response.on("data", (chunk) => { text += chunk; });
        response.on("end", () => resolve({ status: response.statusCode, body: text ? JSON.parse(text) : null }));
      },
    );
    request.on("error", reject);
    if (payload !== undefined) request.write(payload);
    request.end();
  });
}

// Confirms a signed-up address, as the confirmation e-mail's link would.
export async function confirmAddress(email) {
  const answer = await cloudCall("POST", "/test/confirm", { body: { email } });
  if (answer.status !== 200) throw new Error(`confirm failed: ${answer.status}`);
}

// Another device of the account changes the stored settings through `change(document)`; returns
// the stored cloud document after the save.
export async function otherDeviceSaves(email, password, change) {
  const login = await cloudCall("POST", "/auth/v1/token?grant_type=password", { body: { email, password } });
  if (login.status !== 200) throw new Error(`other device login failed: ${login.status}`);
  const token = login.body.access_token;
  const snapshot = (await cloudCall("POST", "/rest/v1/rpc/mirvo_settings_snapshot", { body: {}, token })).body;
  if (!snapshot.exists) throw new Error("other device: nothing stored yet");
  const document = {
    profile: snapshot.profile,
    preferences: snapshot.preferences.settings,
    rules: snapshot.rules,
    gallery_items: snapshot.gallery_items,
  };
  change(document);
  const saved = await cloudCall("POST", "/rest/v1/rpc/mirvo_save_settings", {
    body: { p_document: document, p_expected_version: snapshot.version },
    token,
  });
  if (saved.status !== 200) throw new Error(`other device save failed: ${saved.status}`);
  return document;
}

// What the cloud holds now for the account.
export async function cloudSnapshot(email, password) {
  const login = await cloudCall("POST", "/auth/v1/token?grant_type=password", { body: { email, password } });
  return (await cloudCall("POST", "/rest/v1/rpc/mirvo_settings_snapshot", { body: {}, token: login.body.access_token })).body;
}

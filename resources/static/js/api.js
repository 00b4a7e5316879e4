// Small JSON client for the service's API. Errors carry the service's detail, which is Japanese,
// and the key of the field a refusal concerns (`field`, e.g. "email" or "gifts.2.name"; null when
// it concerns no single field). Pages decide where a message goes by that key, never by its text.
// Put it into the page as it is: the display-language script translates text that enters the
// page, and translates it again when the language is switched later. For text that never enters
// the page (alerts, titles), use t().

export class ApiError extends Error {
  constructor(status, detail, field = null) {
    super(typeof detail === "string" ? detail : JSON.stringify(detail));
    this.status = status;
    this.detail = detail;
    this.field = field;
  }
}

// The field key of a refusal; null for any other failure.
export function errorField(error) {
  return error instanceof ApiError ? error.field : null;
}

export const NETWORK_ERROR = "通信できませんでした。サーバーが起動しているか確認してください。";

export function t(text) {
  const i18n = window.MIRVO_I18N;
  return i18n ? i18n.t(text) : String(text);
}

// The (Japanese) message of any failure: the service's detail for API errors, a fixed message
// when the service could not be reached.
export function errorMessage(error) {
  if (error instanceof ApiError) {
    if (typeof error.detail === "string") return error.detail;
    if (error.detail && typeof error.detail === "object" && typeof error.detail.message === "string") {
      return error.detail.message;
    }
    return error.message;
  }
  return NETWORK_ERROR;
}

export async function api(path, { method = "GET", body } = {}) {
  const options = { method, credentials: "same-origin", headers: { Accept: "application/json" } };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  let data = null;
  const text = await response.text();
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (!response.ok) {
    const detail = data && Object.prototype.hasOwnProperty.call(data, "detail") ? data.detail : response.statusText;
    const field = data && typeof data.field === "string" ? data.field : null;
    throw new ApiError(response.status, detail, field);
  }
  return data;
}

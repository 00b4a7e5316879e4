// Small DOM helpers shared by the pages' scripts.

export const $ = (id) => document.getElementById(id);

// Sets an element's text only when it differs, so that unchanged nodes are not rewritten (the
// display-language script watches text changes).
export function setText(target, value) {
  const el = typeof target === "string" ? $(target) : target;
  const text = value === null || value === undefined ? "" : String(value);
  if (el.textContent !== text) el.textContent = text;
}

// createElement with a class, text and attributes in one call.
export function el(tag, { cls, text, attrs } = {}) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (attrs) for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, value);
  return node;
}

// Restarts a CSS animation class on an element (removing and re-adding alone would be merged).
export function replay(node, cls) {
  node.classList.remove(cls);
  void node.offsetWidth;
  node.classList.add(cls);
}

// "HH:MM:SS" in local time from the service's timestamp text; the text itself when unreadable.
export function clock(timestamp) {
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return String(timestamp || "");
  return date.toLocaleTimeString("en-GB", { hour12: false });
}

// Returns draw(value): the newest value is rendered at the next animation frame, so several
// messages within one frame are drawn once.
export function frameDrawer(render) {
  let pending = null;
  let frame = 0;
  return (value) => {
    pending = value;
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      const next = pending;
      pending = null;
      if (next) render(next);
    });
  };
}

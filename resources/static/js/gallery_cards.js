// Draws a gallery view (the `gallery` member of the live state, or a preview answer) into a
// container: the panel's look from the view's members, one card per entry of `cards`. Every text
// from the creator or the catalog goes in as text, never as markup. Used by the gallery overlay
// and by the editor's preview, so both show the same thing.
import { el } from "./dom.js";
import { FIELD_LABELS, signed } from "./labels.js";

export const GALLERY_THEMES = ["cute", "fps", "cyber", "minimal"];
const MODES = ["grid", "strip"];
const ALIGNS = ["start", "center", "end"];
const CATEGORY_LABELS = { rescue: "救済", sabotage: "妨害", special: "特別" };
const COLOUR = /^#[0-9a-fA-F]{6}$/;

function clamp(value, lo, hi, fallback) {
  const n = Number(value);
  return Number.isFinite(n) ? Math.min(hi, Math.max(lo, Math.round(n))) : fallback;
}

function rgba(hex, percent) {
  const n = parseInt(hex.slice(1), 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${percent / 100})`;
}

// What a gift of the card does to the challenge: the counter's name (translated with the page)
// and the signed amount ("目標" "+1"); nothing for an unknown action.
export function effectParts(card) {
  const [counter, direction] = String(card.action || "").split("_");
  if (!FIELD_LABELS[counter]) return null;
  const amount = clamp(card.amount, 0, 1000000, 0);
  return { counter: FIELD_LABELS[counter], amount: signed(direction === "minus" ? -amount : amount), down: direction === "minus" };
}

function cardNode(card, view) {
  const item = el("li", { cls: "gallery-card", attrs: { "data-category": card.category || "auto", "data-key": String(card.key) } });
  const picture = el("div", { cls: "gallery-picture", attrs: { "aria-hidden": "true" } });
  if (card.image_url) {
    const img = el("img", { attrs: { src: card.image_url, alt: "", loading: "lazy", decoding: "async", referrerpolicy: "no-referrer" } });
    // A picture that cannot be shown leaves the placeholder behind.
    img.addEventListener("error", () => img.remove());
    picture.append(img);
  }
  item.append(picture);
  item.append(el("span", { cls: "gallery-label", text: card.label, attrs: { translate: "no" } }));
  if (view.show_details !== false) {
    const details = el("span", { cls: "gallery-details" });
    if (card.diamond_count !== null && card.diamond_count !== undefined)
      details.append(el("span", { cls: "gallery-diamonds", text: `◆ ${card.diamond_count}`, attrs: { translate: "no" } }));
    if (CATEGORY_LABELS[card.category]) details.append(el("span", { cls: "gallery-category", text: CATEGORY_LABELS[card.category] }));
    if (details.childNodes.length) item.append(details);
  }
  if (view.show_effect !== false) {
    const effect = effectParts(card);
    if (effect) {
      const chip = el("span", { cls: "gallery-effect", attrs: { "data-dir": effect.down ? "down" : "up" } });
      chip.append(el("span", { text: effect.counter }), " ", el("span", { text: effect.amount, attrs: { translate: "no" } }));
      item.append(chip);
    }
  }
  return item;
}

// Replaces the container's content with the view. Returns the number of cards drawn.
export function renderGallery(container, view) {
  const theme = GALLERY_THEMES.includes(view.theme) ? view.theme : "cute";
  container.dataset.theme = theme;
  container.dataset.mode = MODES.includes(view.mode) ? view.mode : "grid";
  container.dataset.align = ALIGNS.includes(view.align) ? view.align : "start";
  container.dataset.animate = view.animate === false ? "off" : "on";
  const style = container.style;
  style.setProperty("--columns", String(clamp(view.columns, 2, 8, 4)));
  style.setProperty("--scale", String(clamp(view.size, 60, 150, 100) / 100));
  style.setProperty("--picture", `${clamp(view.image_size, 32, 160, 64)}px`);
  const background = COLOUR.test(view.background || "") ? view.background : "#fffafd";
  style.setProperty("--panel", rgba(background, clamp(view.background_opacity, 0, 100, 94)));
  style.setProperty("--text", COLOUR.test(view.text_color || "") ? view.text_color : "#544171");
  const cards = Array.isArray(view.cards) ? view.cards : [];
  const list = el("ul", { cls: "gallery-cards" });
  list.append(...cards.map((card) => cardNode(card, view)));
  container.replaceChildren(list);
  container.hidden = cards.length === 0;
  return cards.length;
}

// Paints the gallery panel as it is shown into a PNG with a transparent background, one canvas
// pixel per CSS pixel: the panel, each card and chip with their colours, borders and rounded
// corners, the texts in their fonts, and the gift pictures. Only pictures of this service's own
// origin are drawn (a foreign picture would lock the canvas against export); a card whose picture
// is foreign or not loaded shows its placeholder, as on screen.
const TRANSPARENT = /^(transparent|rgba\(.*,\s*0\))$/;

function radius(style, rect) {
  const r = parseFloat(style.borderTopLeftRadius) || 0;
  return Math.min(r, rect.width / 2, rect.height / 2);
}

function roundedPath(ctx, rect, r) {
  ctx.beginPath();
  ctx.roundRect(rect.left, rect.top, rect.width, rect.height, r);
}

function paintBox(ctx, node, style, rect) {
  const r = radius(style, rect);
  if (!TRANSPARENT.test(style.backgroundColor)) {
    roundedPath(ctx, rect, r);
    ctx.fillStyle = style.backgroundColor;
    ctx.fill();
  }
  const border = parseFloat(style.borderTopWidth) || 0;
  if (border > 0 && style.borderTopStyle !== "none" && !TRANSPARENT.test(style.borderTopColor)) {
    const half = border / 2;
    ctx.beginPath();
    ctx.roundRect(rect.left + half, rect.top + half, rect.width - border, rect.height - border, Math.max(0, r - half));
    ctx.lineWidth = border;
    ctx.strokeStyle = style.borderTopColor;
    ctx.stroke();
  }
  // An inset ring ("rgb(...) 0px 0px 0px 2px inset"), the category marks of the cards.
  const ring = /^(rgba?\([^)]*\)) 0px 0px 0px ([\d.]+)px inset$/.exec(style.boxShadow);
  if (ring) {
    const width = parseFloat(ring[2]);
    ctx.beginPath();
    ctx.roundRect(rect.left + width / 2, rect.top + width / 2, rect.width - width, rect.height - width, Math.max(0, r - width / 2));
    ctx.lineWidth = width;
    ctx.strokeStyle = ring[1];
    ctx.stroke();
  }
}

// The soft white disc behind a picture and, when it holds no picture, the accent diamond.
function paintPictureFrame(ctx, node, rect, accent) {
  const cx = rect.left + rect.width / 2;
  const cy = rect.top + rect.height / 2;
  const outer = Math.hypot(rect.width, rect.height) / 2;
  const glow = ctx.createRadialGradient(cx, cy, 0, cx, cy, outer);
  glow.addColorStop(0, "rgba(255, 255, 255, 0.9)");
  glow.addColorStop(0.7, "rgba(255, 255, 255, 0)");
  ctx.beginPath();
  ctx.ellipse(cx, cy, rect.width / 2, rect.height / 2, 0, 0, Math.PI * 2);
  ctx.fillStyle = glow;
  ctx.fill();
  if (node.querySelector("img")) return;
  const side = rect.width * 0.45;
  ctx.save();
  ctx.translate(cx, cy);
  ctx.rotate(Math.PI / 4);
  ctx.globalAlpha *= 0.55;
  ctx.beginPath();
  ctx.roundRect(-side / 2, -side / 2, side, side, side * 0.22);
  ctx.fillStyle = accent;
  ctx.fill();
  ctx.restore();
}

function sameOrigin(img) {
  try {
    return new URL(img.currentSrc || img.src, location.href).origin === location.origin;
  } catch {
    return false;
  }
}

// object-fit: contain.
function paintPicture(ctx, img, rect) {
  if (!img.complete || !img.naturalWidth || !sameOrigin(img)) return;
  const scale = Math.min(rect.width / img.naturalWidth, rect.height / img.naturalHeight);
  const w = img.naturalWidth * scale;
  const h = img.naturalHeight * scale;
  ctx.drawImage(img, rect.left + (rect.width - w) / 2, rect.top + (rect.height - h) / 2, w, h);
}

function transformed(text, style) {
  if (style.textTransform === "uppercase") return text.toUpperCase();
  if (style.textTransform === "lowercase") return text.toLowerCase();
  return text;
}

// The longest start of text that fits in width with an ellipsis after it.
function ellipsized(ctx, text, width) {
  if (ctx.measureText(text).width <= width) return text;
  const chars = [...text];
  while (chars.length && ctx.measureText(chars.join("") + "\u2026").width > width) chars.pop();
  return chars.join("") + "\u2026";
}

function paintText(ctx, textNode, style, box) {
  const raw = textNode.textContent;
  if (!raw.trim()) return;
  const range = document.createRange();
  range.selectNodeContents(textNode);
  const rects = [...range.getClientRects()];
  if (!rects.length) return;
  ctx.save();
  ctx.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  if ("letterSpacing" in ctx && style.letterSpacing !== "normal") ctx.letterSpacing = style.letterSpacing;
  ctx.fillStyle = style.color;
  ctx.textBaseline = "middle";
  ctx.beginPath();
  ctx.rect(box.left, box.top, box.width, box.height);
  ctx.clip();
  const first = rects[0];
  let text = transformed(raw.trim(), style);
  if (style.textOverflow === "ellipsis") text = ellipsized(ctx, text, box.right - first.left);
  ctx.fillText(text, first.left, first.top + first.height / 2);
  ctx.restore();
}

function paintNode(ctx, node, accent) {
  const style = getComputedStyle(node);
  if (style.display === "none" || style.visibility === "hidden") return;
  const rect = node.getBoundingClientRect();
  ctx.save();
  ctx.globalAlpha *= Number(style.opacity);
  if (style.filter && style.filter !== "none" && "filter" in ctx) ctx.filter = style.filter;
  paintBox(ctx, node, style, rect);
  if (node.classList.contains("gallery-picture")) paintPictureFrame(ctx, node, rect, accent);
  if (node instanceof HTMLImageElement) paintPicture(ctx, node, rect);
  for (const child of node.childNodes) {
    if (child.nodeType === Node.TEXT_NODE) paintText(ctx, child, style, rect);
    else if (child.nodeType === Node.ELEMENT_NODE) paintNode(ctx, child, accent);
  }
  ctx.restore();
}

// The panel (section.gallery) as a PNG data URL, once the cards' entry animation has ended;
// throws when it shows nothing.
export async function galleryPng(panel) {
  const running = panel.getAnimations({ subtree: true }).map((a) => a.finished.catch(() => {}));
  await Promise.race([Promise.all(running), new Promise((resolve) => setTimeout(resolve, 1000))]);
  const rect = panel.getBoundingClientRect();
  const width = Math.ceil(rect.width);
  const height = Math.ceil(rect.height);
  if (panel.hidden || width < 1 || height < 1) throw new Error("empty gallery");
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d");
  ctx.translate(-rect.left, -rect.top);
  const accent = getComputedStyle(panel).getPropertyValue("--accent").trim() || "#ff6fae";
  paintNode(ctx, panel, accent);
  return canvas.toDataURL("image/png");
}

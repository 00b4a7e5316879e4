// Gallery overlay for streaming software (/gallery/{key}): follows the public state stream of the
// key and redraws the gift cards whenever the rules, the catalog or the gallery change. Only the
// public snapshot is read. The status line shows only while the stream is down.
import { $, frameDrawer } from "./dom.js";
import { renderGallery } from "./gallery_cards.js";
import { followOverlay } from "./live.js";

const key = decodeURIComponent(location.pathname.split("/").filter(Boolean)[1] || "");
let shown = "";

// Redraws only when the view changed, so an unrelated state change (a like) leaves the cards
// and their pictures alone.
const draw = frameDrawer((snapshot) => {
  const view = snapshot.gallery || {};
  const text = JSON.stringify([view, snapshot.gallery_revision]);
  if (text === shown) return;
  shown = text;
  renderGallery($("gallery"), view);
  document.body.dataset.revision = String(snapshot.revision);
});

followOverlay(key, draw);

// The dashboard's event log: the newest entries of the current stream, newest first, each with
// its source and the change it made. Entries new since the last drawing are highlighted.
import { $, clock, el } from "./dom.js";
import { FIELD_LABELS, KIND_ICONS, SOURCE_LABELS, signed } from "./labels.js";

let shown = "";
let newestId = null;

function entry(event, fresh) {
  const item = el("li", { cls: fresh ? "fresh" : "" });
  item.dataset.id = String(event.id);
  item.append(el("span", { cls: "kind-badge", text: KIND_ICONS[event.kind] || "•", attrs: { "data-kind": event.kind, "aria-hidden": "true" } }));
  item.append(el("span", { cls: "label", text: event.label }));
  const change = el("span", { cls: "change" });
  if (event.field) {
    change.classList.add(event.delta > 0 ? "up" : event.delta < 0 ? "down" : "same");
    change.append(el("span", { text: FIELD_LABELS[event.field] || event.field }), " ",
      el("span", { text: signed(event.delta), attrs: { translate: "no" } }));
  } else {
    change.append(el("span", { text: "—", attrs: { translate: "no" } }));
  }
  item.append(change);
  const meta = el("span", { cls: "source" });
  meta.append(el("time", { cls: "time", text: clock(event.created_at), attrs: { datetime: event.created_at, translate: "no" } }),
    " · ", el("span", { text: SOURCE_LABELS[event.source] || event.source }));
  item.append(meta);
  return item;
}

export function showEvents(events) {
  const list = events || [];
  const json = JSON.stringify(list);
  if (json === shown) return;
  shown = json;
  const before = newestId;
  $("events").replaceChildren(...list.map((e) => entry(e, before !== null && e.id > before)));
  newestId = list.length ? Math.max(...list.map((e) => e.id)) : before ?? 0;
  $("no-events").hidden = list.length > 0;
}

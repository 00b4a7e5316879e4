/*
 * Turns a users row into the gallery member of a snapshot. GallerySnapshot asks GalleryViews for
 * the view, which decodes the row's text columns and runs gallery_view over the catalog, and then
 * places the result among the snapshot's members.
 */
#include "gallery/gallery_views.hpp"

#include "common/json.hpp"
#include "gallery/catalog_cards.hpp"
#include "gallery/gallery_document.hpp"
#include "gallery/gallery_view.hpp"

namespace fragtide::gallery {
namespace {

// A column that is not text, or does not parse, reads as an empty object, so a bad rules column
// gives a gallery without cards.
Json column_json(const Json& row, std::string_view column) {
  const Json& text = member(row, column);
  if (!text.is_string()) return Json::object();
  return parse_json(text.get_ref<const std::string&>()).value_or(Json::object());
}

// Puts `gallery` where the snapshot's members keep their documented order: right before
// gallery_revision, else right after events, else at the end.
void place_gallery(Json& snapshot, Json gallery) {
  // Chosen before the loop: if "events" comes first and gallery_revision later, the gallery must
  // wait for the latter.
  const char* anchor = snapshot.contains("gallery_revision") ? "gallery_revision" : nullptr;
  Json out = Json::object();
  bool placed = false;
  for (auto& [key, value] : snapshot.items()) {
    if (!placed && anchor && key == anchor) {
      // Copied here, since a move inside the loop would leave the parameter empty.
      out["gallery"] = gallery;
      placed = true;
    }
    out[key] = std::move(value);
    if (!placed && !anchor && key == "events") {
      out["gallery"] = gallery;
      placed = true;
    }
  }
  if (!placed) out["gallery"] = std::move(gallery);
  snapshot = std::move(out);
}

}  // namespace

Json GalleryViews::view(const Json& document, const Json& rules, std::optional<std::int64_t> owner) const {
  CatalogCards cards(catalog_, owner);
  return gallery_view(document, rules, cards);
}

Json GalleryViews::of_row(const Json& user_row) const {
  const Json& id = member(user_row, "id");
  const Json& stored = member(user_row, "gallery_json");
  return view(read_gallery(stored.is_string() ? stored.get_ref<const std::string&>() : std::string_view{}),
              column_json(user_row, "rules"),
              id.is_number_integer() ? std::optional(id.get<std::int64_t>()) : std::nullopt);
}

std::optional<std::string> GallerySnapshot::gift_settings_version(const Json& user_row) {
  // The namespace is needed: the bare name would find this method and call itself.
  return gallery::gift_settings_version(user_row);
}

void GallerySnapshot::extend(Json& snapshot, const Json& user_row, bool is_public) {
  Json view = views_.of_row(user_row);
  // The public form must not carry the stored card settings, which include those of hidden cards.
  if (is_public) view.erase("card_settings");
  place_gallery(snapshot, std::move(view));
}

}  // namespace fragtide::gallery

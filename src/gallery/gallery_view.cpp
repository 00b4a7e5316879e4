/*
 * Joins the gift rules with the stored card settings and the catalog into the JSON that the
 * gallery pages draw. The stored document is laid over the defaults, then each shown rule becomes
 * a card, and the cards are sorted and cut to the limit. Catalog data comes in through CardSource,
 * and nothing is written back.
 */
#include "gallery/gallery_view.hpp"

#include <algorithm>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "gallery/gallery_document.hpp"

namespace fragtide::gallery {
namespace {

std::string text_member(const Json& obj, std::string_view key) {
  const Json& v = member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string{};
}

Json card_view(const Json& entry, const Json& card, std::size_t position, CardSource& source) {
  const std::string gift_id = text_value(member(entry, "gift_id"));
  const std::string name = text_value(member(entry, "name"));
  std::optional<Json> row;
  if (!gift_id.empty()) row = source.row(gift_id);
  // Named so that the catalog reference below has an empty object to bind to when there is no row.
  const Json& none = Json::object();
  const Json& catalog = row ? *row : none;

  // A label equal to the rule's name counts as not customised, so a card labelled "Rose" for the
  // rule "Rose" still shows the catalog's display name.
  std::string label = text_member(card, "label");
  if (label.empty() || label == name) label = text_member(catalog, "display_name");
  if (label.empty()) label = name;

  std::string image_url = text::cut(text_member(card, "image_url"), kImageUrlLength);
  // Only the creator's own picture goes through cached_url; the catalog's preview_url is used as
  // it comes.
  image_url = image_url.empty() ? text_member(catalog, "preview_url") : source.cached_url(image_url);

  const std::string category = text_member(card, "category");
  Json view = Json::object();
  view["key"] = text_value(member(entry, "id"));
  view["name"] = name;
  view["gift_id"] = gift_id;
  view["label"] = text::cut(label, kLabelLength);
  view["image_url"] = image_url;
  view["diamond_count"] = member(catalog, "diamond_count");
  view["coin_count"] = member(catalog, "coin_count");
  view["category"] = category.empty() ? "auto" : category;
  view["action"] = member(entry, "action");
  view["amount"] = member(entry, "amount");
  // Without a stored order, the card takes its rule's index in the rules list, counting hidden
  // rules too.
  view["order"] = has_member(card, "order") ? number(card["order"], 0, 200)
                                            : static_cast<std::int64_t>(position);
  return view;
}

}  // namespace

Json gallery_view(const Json& document, const Json& rules, CardSource& source) {
  const Json& stored = document.is_object() ? document : Json::object();
  Json view = default_gallery();
  for (const auto& [key, value] : stored.items())
    if (key != "cards") view[key] = value;

  const Json& settings = member(stored, "cards");
  std::vector<Json> cards;
  const Json& gifts = member(rules, "gifts");
  if (gifts.is_array()) {
    for (std::size_t i = 0; i < gifts.size(); ++i) {
      const Json& entry = gifts[i];
      const Json& card_in = member(settings, text_value(member(entry, "id")));
      const Json& card = card_in.is_object() ? card_in : Json::object();
      const bool enabled = !has_member(entry, "enabled") || truthy(entry["enabled"]);
      const Json& visible = member(card, "visible");
      // A missing "enabled" means enabled, and only a literal false in "visible" hides a card.
      if (!enabled || (visible.is_boolean() && !visible.get<bool>())) continue;
      cards.push_back(card_view(entry, card, i, source));
    }
  }
  // Stable, so ties keep rule order: A, B and C, with C stored as order 0, come out as A, C, B.
  std::stable_sort(cards.begin(), cards.end(), [](const Json& a, const Json& b) {
    return a["order"].get<std::int64_t>() < b["order"].get<std::int64_t>();
  });
  const auto keep = static_cast<std::size_t>(number(view["max_items"], 1, static_cast<std::int64_t>(kMaxCards)));
  // Cut after sorting, so the cards with the highest order are the ones dropped.
  if (cards.size() > keep) cards.resize(keep);
  view["cards"] = Json(std::move(cards));
  view["card_settings"] = has_member(stored, "cards") ? stored["cards"] : Json::object();
  return view;
}

}  // namespace fragtide::gallery

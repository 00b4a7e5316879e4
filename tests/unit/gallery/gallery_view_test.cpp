#include <gtest/gtest.h>

#include <map>
#include <string>

#include "gallery/gallery_view.hpp"

namespace fragtide::gallery {
namespace {

// A catalog of two gifts, one with a display name; picture URLs of the catalog map to local ones.
class FakeCards final : public CardSource {
 public:
  std::optional<Json> row(const std::string& gift_id) override {
    ++lookups;
    if (gift_id == "5655")
      return Json{{"id", 5655}, {"name", "Rose"}, {"display_name", "バラ"}, {"preview_url", "/gift-image/rose"},
                  {"diamond_count", 1}, {"coin_count", 1}};
    if (gift_id == "7934")
      return Json{{"id", 7934}, {"name", "Heart"}, {"display_name", "Heart"}, {"preview_url", ""},
                  {"diamond_count", 10}, {"coin_count", nullptr}};
    return std::nullopt;
  }
  std::string cached_url(const std::string& url) override {
    return url == "https://cdn/rose.png" ? "/gift-image/rose?v=1" : url;
  }
  int lookups = 0;
};

Json entry(const std::string& id, const std::string& name, const std::string& gift_id, bool enabled = true) {
  return Json{{"id", id}, {"name", name}, {"gift_id", gift_id}, {"enabled", enabled},
              {"action", "target_plus"}, {"amount", 3}};
}

Json rules(Json gifts) { return Json{{"like", Json::object()}, {"follow", Json::object()}, {"gifts", gifts}}; }

std::vector<std::string> keys(const Json& view) {
  std::vector<std::string> out;
  for (const auto& card : view["cards"]) out.push_back(card["key"]);
  return out;
}

TEST(GalleryView, CardsJoinTheCatalog) {
  FakeCards cards;
  const Json gifts = Json::array({entry("a", "Rose", "5655"), entry("b", "Heart", "7934"), entry("c", "手書き", ""),
                                  entry("d", "Unknown", "999")});
  const Json document = {{"cards",
                          {{"a", {{"label", "Rose"}, {"image_url", ""}}},
                           {"b", {{"label", "ハート"}, {"image_url", "https://cdn/rose.png"}, {"category", "rescue"}}},
                           {"d", {{"image_url", "https://elsewhere/x.png"}}}}}};
  const Json view = gallery_view(document, rules(gifts), cards);
  ASSERT_EQ(view["cards"].size(), 4u);
  // A label equal to the rule's name shows the catalog's display name and picture.
  EXPECT_EQ(view["cards"][0].dump(),
            R"({"key":"a","name":"Rose","gift_id":"5655","label":"バラ","image_url":"/gift-image/rose",)"
            R"("diamond_count":1,"coin_count":1,"category":"auto","action":"target_plus","amount":3,"order":0})");
  // The creator's own label and picture win; a catalog picture URL becomes the local address.
  EXPECT_EQ(view["cards"][1]["label"], "ハート");
  EXPECT_EQ(view["cards"][1]["image_url"], "/gift-image/rose?v=1");
  EXPECT_EQ(view["cards"][1]["category"], "rescue");
  // Without a row: the rule's name, no picture, null prices; a foreign picture URL is unchanged.
  EXPECT_EQ(view["cards"][2]["label"], "手書き");
  EXPECT_EQ(view["cards"][2]["image_url"], "");
  EXPECT_TRUE(view["cards"][2]["diamond_count"].is_null());
  EXPECT_TRUE(view["cards"][2]["coin_count"].is_null());
  EXPECT_EQ(view["cards"][3]["image_url"], "https://elsewhere/x.png");
  // No catalog lookup for an entry without gift id.
  EXPECT_EQ(cards.lookups, 3);
  EXPECT_EQ(view["card_settings"], document["cards"]);
}

TEST(GalleryView, HiddenDisabledSortedAndLimited) {
  FakeCards cards;
  Json gifts = Json::array();
  for (const char* id : {"a", "b", "c", "d", "e", "f", "g"}) gifts.push_back(entry(id, id, ""));
  gifts[5]["enabled"] = false;
  const Json settings = {{"a", {{"order", 9}}}, {"b", {{"order", 5}}}, {"c", {{"order", 5}}},
                         {"d", {{"visible", false}}}, {"e", {{"order", 1}}}, {"g", {{"visible", 0}}}};
  // Only exactly false hides a card; the position is the order of a card without one.
  EXPECT_EQ(keys(gallery_view(Json{{"cards", settings}}, rules(gifts), cards)),
            (std::vector<std::string>{"e", "b", "c", "g", "a"}));
  EXPECT_EQ(keys(gallery_view(Json{{"cards", settings}, {"max_items", 3}}, rules(gifts), cards)),
            (std::vector<std::string>{"e", "b", "c"}));
}

TEST(GalleryView, StoredMembersPassOverTheDefaults) {
  FakeCards cards;
  const Json gifts = Json::array({entry("a", "A", "")});
  const Json view = gallery_view(Json{{"theme", "fps"}, {"future", 1}, {"cards", "not an object"}}, rules(gifts), cards);
  EXPECT_EQ(view["theme"], "fps");
  EXPECT_EQ(view["columns"], 4);
  EXPECT_EQ(view["background"], "#fffafd");
  EXPECT_EQ(view["future"], 1);
  EXPECT_EQ(keys(view), std::vector<std::string>{"a"});
  EXPECT_EQ(view["card_settings"], "not an object");
  // Not an object at all: the defaults, without cards settings.
  const Json empty = gallery_view(Json::array(), rules(gifts), cards);
  EXPECT_EQ(empty["max_items"], 40);
  EXPECT_EQ(empty["card_settings"], Json::object());
}

TEST(GalleryView, LabelsAreCutTo24Characters) {
  FakeCards cards;
  const std::string long_name(30, 'N');
  const Json view = gallery_view(Json::object(), rules(Json::array({entry("a", long_name, "")})), cards);
  EXPECT_EQ(view["cards"][0]["label"], std::string(24, 'N'));
  EXPECT_EQ(view["cards"][0]["name"], long_name);
}

}  // namespace
}  // namespace fragtide::gallery

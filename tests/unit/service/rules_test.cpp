/*
 * Checks how a rules document is validated: what is refused, what is clamped or tidied, and what
 * comes back. Small builders make a valid document and override one part of it, so a test states
 * just the members it is about. Accepted documents are inspected through the returned copy, while
 * refused ones go through a helper that turns the exception into its detail and field path. No
 * state is shared between tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "service/rules.hpp"

namespace fragtide::service {
namespace {

// Overrides replace members of a valid Rose rule, so gift({{"name", "A"}}) keeps target_plus and
// amount 1. A bare gift({}) passes null rather than an object, and update would throw on null,
// hence the check.
Json gift(Json fields) {
  Json g = Json{{"name", "Rose"}, {"action", "target_plus"}, {"amount", 1}};
  if (fields.is_object()) g.update(fields);
  return g;
}

// The default like rule is valid, so a refusal from a body built with it comes from the gifts.
Json body(Json gifts, Json like = {{"action", "target_plus"}, {"amount", 1}, {"step", 100}}) {
  return Json{{"like", like}, {"follow", {{"action", "target_minus"}}}, {"gifts", gifts}};
}

// The detail and the field of the document's refusal; both empty when it is accepted.
std::pair<std::string, std::string> refusal(const Json& document) {
  // An exception other than Refusal is not caught here and fails the calling test.
  try {
    validate_rules(document);
  } catch (const Refusal& e) {
    EXPECT_EQ(e.status(), 400);
    return {e.detail().get<std::string>(), e.field()};
  }
  return {};
}

TEST(Rules, DefaultDocumentValidatesToItself) {
  Json defaults = default_rules();
  EXPECT_EQ(validate_rules(defaults), defaults);
  EXPECT_EQ(defaults["gifts"][1]["name"], "指定ギフト");
  // Comparing the dumped text pins the member order as well as the values.
  EXPECT_EQ(defaults["like"].dump(),
            R"({"enabled":true,"action":"target_plus","amount":1,"step":100})");
}

TEST(Rules, AmountsAndStepsAreClamped) {
  struct Case {
    Json like;
    std::int64_t amount, step;
  };
  // Amounts are held to 1 to 1000 and steps to at most 100000. In the first row 0 is raised to 1
  // and the absent step also becomes 1, not the 100 of the default document. In the last row "abc"
  // is no number and gives 1, while the text "25" is read as 25.
  const Case cases[] = {
      {{{"action", "kills_plus"}, {"amount", 0}}, 1, 1},
      {{{"action", "kills_plus"}, {"amount", 5000}, {"step", 200000}}, 1000, 100000},
      {{{"action", "kills_plus"}, {"amount", "abc"}, {"step", "25"}}, 1, 25},
  };
  for (const auto& c : cases) {
    Json out = validate_rules(body(Json::array(), c.like));
    EXPECT_EQ(out["like"]["amount"], c.amount) << c.like.dump();
    EXPECT_EQ(out["like"]["step"], c.step) << c.like.dump();
  }
  // The number 0 counts as false and is returned as a JSON boolean.
  Json off = validate_rules(body(Json::array(), {{"action", "kills_plus"}, {"enabled", 0}}));
  EXPECT_EQ(off["like"]["enabled"], false);
}

TEST(Rules, RefusalsInOrder) {
  // Forty is the largest accepted count. The names g0 to g39 must differ, because equal names
  // without gift ids would be refused for another reason.
  Json forty = Json::array();
  for (int i = 0; i < 40; ++i) forty.push_back(gift({{"name", "g" + std::to_string(i)}}));
  EXPECT_EQ(refusal(body(forty)).first, "");
  Json forty_one = forty;
  forty_one.push_back(gift({{"name", "extra"}}));

  // Each refusal names the path of the member it concerns, so that a page can mark that field.
  struct Case {
    Json document;
    std::string detail;
    std::string field;
  };
  // Positions in a path count from 0, and a clash between two gifts is reported on the later one.
  // For example, Rose with id 5655 followed by ROSE without an id is refused at gifts.1.gift_id,
  // since names are compared without regard to case. A repeated rule id points at gifts.1.id
  // instead, even when the names differ.
  const Case cases[] = {
      {body(Json::array(), {{"action", "jump"}}), "ルールの変更先が無効です", "like.action"},
      {body(Json::array(), {{"amount", 1}}), "ルールの変更先が無効です", "like.action"},
      {Json{{"like", {{"action", "kills_plus"}}}, {"follow", Json::object()}, {"gifts", Json::array()}},
       "ルールの変更先が無効です", "follow.action"},
      {body(forty_one), "ギフトルールは最大40件です", "gifts"},
      {body(Json::array({"Rose"})), "ギフトの設定が無効です", "gifts.0"},
      {body(Json::array({gift({}), "Rose"})), "ギフトの設定が無効です", "gifts.1"},
      {body(Json::array({gift({{"name", "   "}})})), "ギフト名は1〜80文字です", "gifts.0.name"},
      {body(Json::array({gift({{"name", std::string(81, 'x')}})})), "ギフト名は1〜80文字です", "gifts.0.name"},
      {body(Json::array({gift({{"gift_id", "12a"}})})),
       "ギフトIDは32桁以内の数字で入力してください", "gifts.0.gift_id"},
      {body(Json::array({gift({{"gift_id", std::string(33, '1')}})})),
       "ギフトIDは32桁以内の数字で入力してください", "gifts.0.gift_id"},
      {body(Json::array({gift({{"gift_id", "5655"}}), gift({{"name", "ROSE"}})})),
       "同名ギフトにはそれぞれ異なるTikTokギフトIDが必要です", "gifts.1.gift_id"},
      {body(Json::array({gift({{"gift_id", "5655"}}), gift({{"name", "rose"}, {"gift_id", "5655"}})})),
       "ギフトIDまたはルールIDが重複しています", "gifts.1.gift_id"},
      {body(Json::array({gift({{"id", "a"}}), gift({{"id", "a"}, {"name", "Other"}})})),
       "ギフトIDまたはルールIDが重複しています", "gifts.1.id"},
      {body(Json::array({gift({{"action", "nope"}})})), "ルールの変更先が無効です", "gifts.0.action"},
      {body(Json::array({gift({{"name", "A"}}), gift({{"name", "B"}, {"action", "nope"}})})),
       "ルールの変更先が無効です", "gifts.1.action"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.document), std::pair(c.detail, c.field)) << c.document.dump();
  }
}

TEST(Rules, SameNameNeedsDistinctGiftIds) {
  // Surrounding spaces are cut and case is ignored when names are compared, so both entries count
  // as the same gift and pass just because 5655 and 5656 differ.
  Json out = validate_rules(body(Json::array(
      {gift({{"name", " Rose "}, {"gift_id", "5655"}}), gift({{"name", "ROSE"}, {"gift_id", "5656"}})})));
  EXPECT_EQ(out["gifts"][0]["name"], "Rose");
  EXPECT_EQ(out["gifts"][1]["gift_id"], "5656");
}

TEST(Rules, GiftEntriesAreNormalised) {
  // The three entries cover text trimming, an overlong id and a name of the wrong type. The gift
  // id stays text, so " 0012 " keeps its leading zeros, the 40-character rule id is cut to 32, and
  // the number 5655 becomes the name "5655".
  Json out = validate_rules(body(Json::array({
      gift({{"gift_id", " 0012 "}, {"extra", 1}, {"enabled", false}}),
      gift({{"name", "Lion"}, {"id", std::string(40, 'k')}}),
      gift({{"name", 5655}}),
  })));
  const Json& first = out["gifts"][0];
  EXPECT_EQ(first["gift_id"], "0012");
  EXPECT_EQ(first["enabled"], false);
  EXPECT_FALSE(first.contains("extra"));
  EXPECT_EQ(first["id"].get<std::string>().size(), 8u);  // fresh random hex id
  EXPECT_EQ(first["id"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(out["gifts"][1]["id"], std::string(32, 'k'));
  EXPECT_EQ(out["gifts"][2]["name"], "5655");
  // Joining the keys checks their order and that no other member is present.
  std::string keys;
  for (auto& [k, v] : first.items()) keys += k + ",";
  EXPECT_EQ(keys, "id,name,gift_id,enabled,action,amount,");

  // A gift without an id gets a new one on every save.
  Json again = validate_rules(body(Json::array({gift({})})));
  Json twice = validate_rules(body(Json::array({gift({})})));
  EXPECT_NE(again["gifts"][0]["id"], twice["gifts"][0]["id"]);
}

}  // namespace
}  // namespace fragtide::service

/*
 * Builds and checks the rules document that decides which counter a like, follow or gift changes
 * and by how much. validate_rules sends like, follow and each gift through normalize_action, then
 * assembles a new document from the checked values, so members it does not know are dropped. The
 * first failure leaves through refuse as an exception, so a caller gets a complete document or
 * none.
 */
#include "service/rules.hpp"

#include <map>
#include <set>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "service/form_limits.hpp"

namespace fragtide::service {
namespace {

// A refusal names the body member it concerns by its path ("like.action", "gifts.2.name").
[[noreturn]] void refuse(const char* detail, std::string field) {
  throw Refusal(400, detail, FieldKey{std::move(field)});
}

Json rule(bool enabled, const char* action, int amount) {
  return Json{{"enabled", enabled}, {"action", action}, {"amount", amount}};
}

}  // namespace

std::optional<Action> find_action(std::string_view name) {
  for (const auto& action : ACTIONS)
    if (action.name == name) return action;
  return std::nullopt;
}

Json default_rules() {
  Json like = rule(true, "target_plus", 1);
  like["step"] = 100;
  Json gift_rose = Json{{"id", "rose"}, {"name", "Rose"}, {"gift_id", ""}};
  gift_rose.update(rule(true, "target_plus", 1));
  Json gift_demo = Json{{"id", "demo"}, {"name", "指定ギフト"}, {"gift_id", ""}};
  gift_demo.update(rule(true, "kills_plus", 2));
  return Json{{"like", like},
              {"follow", rule(true, "target_minus", 1)},
              {"gifts", Json::array({gift_rose, gift_demo})}};
}

// A rule without "enabled" counts as on; a member that is present is judged by truthy. The action
// must match a name in ACTIONS exactly.
Json normalize_action(const Json& rule_object, const std::string& path) {
  const Json& action = member(rule_object, "action");
  if (!action.is_string() || !find_action(action.get_ref<const std::string&>()))
    refuse("ルールの変更先が無効です", path + ".action");
  const Json& enabled = member(rule_object, "enabled");
  bool on = has_member(rule_object, "enabled") ? truthy(enabled) : true;
  return Json{{"enabled", on},
              {"action", action},
              {"amount", number(member(rule_object, "amount"), limits::kRuleAmount.min, limits::kRuleAmount.max)}};
}

Json validate_rules(const Json& body) {
  Json like = normalize_action(member(body, "like"), "like");
  like["step"] = number(member(member(body, "like"), "step"), limits::kLikeStep.min, limits::kLikeStep.max);
  Json follow = normalize_action(member(body, "follow"), "follow");

  const Json& entries = member(body, "gifts");
  // The count is checked before the loop, so an oversized list is refused before work on its
  // entries. A value that is not an array passes and yields an empty gifts list.
  if (entries.is_array() && entries.size() > limits::kGiftRulesMax) refuse("ギフトルールは最大40件です", "gifts");

  Json gifts = Json::array();
  std::map<std::string, std::string> gift_id_by_folded_name;  // latest entry per folded name
  std::set<std::string> rule_ids;
  std::set<std::string> gift_ids;
  if (entries.is_array()) {
    for (std::size_t index = 0; index < entries.size(); ++index) {
      const Json& entry = entries[index];
      const std::string path = "gifts." + std::to_string(index);
      if (!entry.is_object()) refuse("ギフトの設定が無効です", path);

      std::string name = text::trim(text_value(member(entry, "name")));
      auto name_length = text::length(name);
      if (name_length < 1 || name_length > 80) refuse("ギフト名は1〜80文字です", path + ".name");

      std::string gift_id = text::trim(text_value(member(entry, "gift_id")));
      if (text::length(gift_id) > 32 || (!gift_id.empty() && !text::all_ascii_digits(gift_id)))
        refuse("ギフトIDは32桁以内の数字で入力してください", path + ".gift_id");

      // Entries sharing a folded name need a gift id each: "Rose" with 11 and "Rose" with 12 pass,
      // but 11 followed by an empty id is refused. Keeping the latest id is enough, because an
      // empty one can only be the first of its name and blocks the next.
      std::string folded = text::casefold(name);
      if (auto earlier = gift_id_by_folded_name.find(folded);
          earlier != gift_id_by_folded_name.end() && (gift_id.empty() || earlier->second.empty()))
        refuse("同名ギフトにはそれぞれ異なるTikTokギフトIDが必要です", path + ".gift_id");
      gift_id_by_folded_name[folded] = gift_id;

      const Json& given_id = member(entry, "id");
      std::string id = truthy(given_id) ? text_value(given_id)
                                        : crypto::hex(crypto::random_bytes(4));
      // Cutting comes before the duplicate check, so two long ids that agree in the part kept are
      // refused and not stored as equals. Rule ids and gift ids have separate sets: a rule id may
      // equal another entry's gift id.
      id = text::cut(id, 32);
      if (rule_ids.count(id)) refuse("ギフトIDまたはルールIDが重複しています", path + ".id");
      if (!gift_id.empty() && gift_ids.count(gift_id))
        refuse("ギフトIDまたはルールIDが重複しています", path + ".gift_id");
      rule_ids.insert(id);
      if (!gift_id.empty()) gift_ids.insert(gift_id);

      Json action = normalize_action(entry, path);
      Json gift = Json{{"id", id}, {"name", name}, {"gift_id", gift_id}};
      gift.update(action);
      gifts.push_back(std::move(gift));
    }
  }
  return Json{{"like", like}, {"follow", follow}, {"gifts", gifts}};
}

}  // namespace fragtide::service

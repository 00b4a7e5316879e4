#pragma once
// The gallery document a creator stores in users.gallery_json: its members with their defaults
// and limits, the per-card settings keyed by rule entry id, its validation, and the gift settings
// version that guards concurrent saves of rules and gallery. Pure functions except the version
// check, which reads the creator's row on the caller's connection.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace fragtide::db {
class Connection;
}

namespace fragtide::gallery {

inline constexpr std::size_t kMaxCards = 40;
inline constexpr std::size_t kLabelLength = 24;
inline constexpr std::size_t kImageUrlLength = 600;
inline constexpr const char* kStaleVersionMessage =
    "別の画面でギフト設定が更新されました。未保存内容を確認し、再読み込みしてから保存してください。";

// A new document holding exactly the defaults, with an empty `cards` object.
Json default_gallery();

// The stored text read as a document: anything that is not a JSON object counts as empty.
Json read_gallery(std::string_view stored);

// The validated document for a gallery input (already checked against the request body's field
// types and limits) against a rules document and the previous stored document (null when there is
// none: optional members then take their defaults). Cards of unknown rule entries and cards that
// are not objects are dropped. Throws Refusal 400 with the first failure's message, on the field
// it concerns ("theme", "cards.<id>.image_url", "background").
Json validate_gallery(const Json& input, const Json& rules, const Json& previous);

// Cards of removed rule entries kept for a rule that comes back; the oldest go first.
inline constexpr std::size_t kKeptRemovedCards = 100;

// Card settings to store after a combined save: the stored cards of rule entries that `rules` no
// longer has, then the validated cards, which win. Of the cards of removed entries only the
// kKeptRemovedCards most recently removed stay: those whose entry `previous_rules` still had, then
// the later ones of the stored order, which is the order of removal (every save writes the cards
// of removed entries first, oldest first).
Json merge_cards(const Json& stored_cards, const Json& validated_cards, const Json& rules,
                 const Json& previous_rules);

// SHA-256 (lower-case hex) of the canonical JSON text of [rules, gallery] as stored in the row's
// `rules` and `gallery_json` columns.
std::string gift_settings_version(const Json& user_row);

// Refuses (409, kStaleVersionMessage) when `expected` differs from the creator's current version.
// Call it inside the save's unit of work, under LOCK.
void check_gift_settings_version(db::Connection& c, std::int64_t user_id, const std::string& expected);

}  // namespace fragtide::gallery

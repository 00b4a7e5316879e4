#pragma once
// Turns TikTok's gift-list answer (or the stored copy of one) into catalog rows, entry by entry:
// an entry that breaks a rule is skipped and counted, never repaired or guessed.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/image_url.hpp"
#include "common/errors.hpp"

namespace fragtide::catalog {

// Only this many entries of a list are looked at; later ones are neither used nor counted.
inline constexpr std::size_t kMaxGiftEntries = 5000;
// Names are cut to this many characters.
inline constexpr std::size_t kMaxGiftNameLength = 200;

inline constexpr const char* kGiftListFormatMessage =
    "ギフト一覧の形式を確認できません。TikTok側の仕様変更または取得失敗です。";
inline constexpr const char* kNoValidGiftMessage = "有効なギフト情報を取得できませんでした。";

// The answer broke a rule of the list as a whole; what() is the message shown to the creator.
class GiftListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ParsedGiftList {
  // Catalog rows in the answer's order: id, name, image_url, preview_url (without a picture
  // version: the cache adds it), diamond_count, coin_count (null), type, streakable.
  std::vector<Json> rows;
  std::size_t skipped = 0;
};

// `answer` must be an object whose `gifts` is a non-empty list. Throws GiftListError with
// kGiftListFormatMessage when it is not, and with kNoValidGiftMessage when no entry is kept.
ParsedGiftList parse_gift_list(const Json& answer, const ImageHosts& hosts);

}  // namespace fragtide::catalog

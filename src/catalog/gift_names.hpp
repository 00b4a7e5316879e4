#pragma once
// Japanese display names of gifts. Each creator may attach a name (and a note on where it was
// checked) to a gift id; a reviewed list of official names ships with the program and wins over
// the creator's name. The provider's own name is never changed: display names are only added
// beside it when rows are shown, and one creator's names never reach another creator.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "db/database.hpp"

namespace fragtide::catalog {

inline constexpr const char* kDisplayNamesFile = "display_names.sqlite3";
inline constexpr const char* kOfficialNamesFile = "gifts_ja.json";

// A name the creator cannot save; what() is the Japanese message shown to them, field() the
// request member it concerns ("name_ja" or "note").
class DisplayNameRefused : public std::runtime_error {
 public:
  DisplayNameRefused(const char* message, const char* field) : std::runtime_error(message), field_(field) {}
  const char* field() const { return field_; }

 private:
  const char* field_;
};

// The reviewed official names file is missing or not of the expected shape.
class OfficialNamesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OfficialName {
  std::string name_ja;
  std::string note;
};
using OfficialNames = std::map<std::string, OfficialName>;  // gift id -> entry

// Reads the official names file: {"gifts": {"<id>": {"name_ja": "...", "note": "..."}}}, ids in
// decimal digits, `note` optional. Throws OfficialNamesError naming the file and what is wrong:
// the service does not start on a list it cannot trust.
OfficialNames load_official_names(const std::filesystem::path& file);

class GiftNames {
 public:
  // Opens (and creates, with its folder) display_names.sqlite3 in the catalog folder.
  GiftNames(const std::filesystem::path& catalog_folder, OfficialNames official,
            const TimeSource& clock = system_time());

  // Gift id -> the creator's stored row {owner, gift_id, name_ja, note, updated_at}; no owner
  // gives an empty object.
  Json list(std::optional<std::int64_t> owner) const;
  // Stores the creator's name and note for the gift (both trimmed first), replacing an earlier
  // one. Throws DisplayNameRefused when the trimmed name has no kana or CJK ideograph, is longer
  // than 80 characters or holds a control character, or the trimmed note exceeds 500 characters.
  // Whether the gift exists is the caller's concern.
  void save(std::int64_t owner, const std::string& gift_id, const std::string& name,
            const std::string& note);
  // Removes the creator's name for the gift; no name is no error.
  void clear(std::int64_t owner, const std::string& gift_id);
  // The creator's stored row for the gift, as list() gives it, or nothing.
  std::optional<Json> find(std::int64_t owner, const std::string& gift_id) const;
  // Puts the creator's row for the gift back as find() returned it (its time included), or
  // removes it when there was none: undoes a save or clear whose follow-up failed.
  void put_back(std::int64_t owner, const std::string& gift_id, const std::optional<Json>& previous);

  // A catalog row with original_name, name_ja, display_name, name_origin, name_note and
  // search_names added; `names` is a result of list().
  Json display(const Json& row, const Json& names) const;
  // A copy of a catalog snapshot with every item decorated for the owner and `name_revision`,
  // the SHA-256 of the owner's names in canonical JSON: it changes whenever they change.
  Json decorate(std::optional<std::int64_t> owner, const Json& snapshot) const;

  const OfficialNames& official() const { return official_; }

 private:
  db::Database database_;
  OfficialNames official_;
  const TimeSource& clock_;
};

}  // namespace fragtide::catalog

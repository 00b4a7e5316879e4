#pragma once
// Creators' own observations of gifts on TikTok's screen: the id and name they read there, the
// LIVE and conditions of the check, and whether the cached picture matched. A record is a user
// report for that LIVE and moment only, never a claim that the gift is offered in a region. It
// stays tied to the exact catalog row it was made against (id, name, picture URL and picture
// version) through a fingerprint; when the row changes, the record lists as no longer current.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "db/database.hpp"

namespace fragtide::catalog {

inline constexpr const char* kObservationsFile = "observations.sqlite3";

// An observation the creator cannot record; what() is the Japanese message shown to them,
// field() the request member it concerns.
class ObservationRefused : public std::runtime_error {
 public:
  ObservationRefused(const char* message, const char* field) : std::runtime_error(message), field_(field) {}
  const char* field() const { return field_; }

 private:
  const char* field_;
};

// SHA-256 (lower-case hex) of the JSON text ["id", "name", "image_url", "preview_url"] of a
// catalog row, elements separated by ", ", non-ASCII characters written as they are.
std::string fingerprint(const Json& row);

class CatalogObservations {
 public:
  // Opens (and creates, with its folder) observations.sqlite3 in the catalog folder.
  explicit CatalogObservations(const std::filesystem::path& catalog_folder,
                               const TimeSource& clock = system_time());

  // Gift id -> the creator's record with `current`: true while the gift is in the catalog
  // snapshot (its `items`) and its row still has the fingerprint the record was made against.
  // A stored record that does not read as a JSON object is left out.
  Json list(std::int64_t owner, const Json& catalog) const;
  // Records what the creator saw for the catalog row and returns the stored record. Refuses, in
  // this order: identity not confirmed or the trimmed observed id differs from the row's id; a
  // blank observed name or context; a picture match claimed while no picture is cached.
  Json save(std::int64_t owner, const Json& row, const std::string& observed_id,
            const std::string& observed_name, const std::string& context, bool identity_checked,
            bool image_matches);
  // Removes the creator's record for the gift; no record is no error.
  void clear(std::int64_t owner, const std::string& gift_id);

 private:
  db::Database database_;
  const TimeSource& clock_;
};

}  // namespace fragtide::catalog

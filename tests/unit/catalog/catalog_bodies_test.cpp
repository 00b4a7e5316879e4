// The declared bodies of the catalog routes: which bodies pass (with their defaults) and which
// the web layer answers with 422.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog_bodies.hpp"

namespace fragtide::catalog {
namespace {

// Counts whole units, not bytes: chars("名", 200) has 200 characters but 600 bytes in UTF-8. The
// length cases below thus show that the limits count characters.
std::string chars(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// One row of the table. It keeps only a reference to its schema, so the schema must outlive the
// row.
struct Case {
  const char* label;
  const web::Schema& schema;
  Json body;
  // True when validate() must return, false when it must throw ValidationError.
  bool accepted;
};

// A valid observation body with some members changed, or one member left out.
Json observation(const Json& changes, const char* left_out = nullptr) {
  // The two flags, identity_checked and image_matches, are left out on purpose of the base body,
  // so the plain "observation" case also proves that they are optional.
  Json body = {{"observed_id", "5655"},
               {"observed_name", "バラ"},
               {"context", "LIVE A"},
               {"expected_image_url", "/gift-image/k1?v=p1"}};
  // Replaces members of the same name and adds new ones: {"observed_id", ""} empties the id and
  // leaves the other three as they are.
  body.update(changes);
  // Comes after the update, so a member named in both arguments ends up missing.
  if (left_out) body.erase(left_out);
  return body;
}

// Limits are tried on both sides: an interval of 300 or 86400 passes, 299 or 86401 does not. Types
// are strict, so 600 passes while "600", 600.0 and true are refused.
TEST(CatalogBodies, FieldRules) {
  const auto& name = GiftDisplayName::schema();
  const auto& seen = GiftObservation::schema();
  const auto& settings = CatalogSettings::schema();
  // Rows labelled "reaches the store" pass here although the text is blank, empty or long, because
  // the schema's bounds are wider than the store's. A name of 81 characters is accepted at this
  // stage, and one of 321 is refused. When a bound in a schema changes, the rows on both sides of
  // it have to change too.
  const std::vector<Case> cases = {
      {"interval 600", settings, {{"refresh_interval", 600}}, true},
      {"interval bounds", settings, {{"refresh_interval", 300}}, true},
      {"interval upper bound", settings, {{"refresh_interval", 86400}}, true},
      {"interval as text", settings, {{"refresh_interval", "600"}}, false},
      {"interval with a decimal point", settings, {{"refresh_interval", 600.0}}, false},
      {"interval true", settings, {{"refresh_interval", true}}, false},
      {"interval 299", settings, {{"refresh_interval", 299}}, false},
      {"interval 86401", settings, {{"refresh_interval", 86401}}, false},
      {"interval null", settings, {{"refresh_interval", nullptr}}, false},
      {"interval missing", settings, Json::object(), false},
      {"settings not an object", settings, Json::array({600}), false},

      {"name", name, {{"name_ja", "バラ"}}, true},
      {"name of 80", name, {{"name_ja", chars("ア", 80)}, {"note", chars("メ", 500)}}, true},
      // Too long once trimmed is the name store's refusal, with its own message.
      {"name of 81 reaches the store", name, {{"name_ja", chars("ア", 81)}}, true},
      {"name beyond the input bound", name, {{"name_ja", chars("ア", 321)}}, false},
      {"empty name", name, {{"name_ja", ""}}, false},
      {"blank name reaches the store", name, {{"name_ja", " "}}, true},
      {"name missing", name, {{"note", "x"}}, false},
      {"name not a text", name, {{"name_ja", 5}}, false},
      {"note of 501 reaches the store", name, {{"name_ja", "バラ"}, {"note", chars("メ", 501)}}, true},
      {"note beyond the input bound", name, {{"name_ja", "バラ"}, {"note", chars("メ", 2001)}}, false},
      {"note null", name, {{"name_ja", "バラ"}, {"note", nullptr}}, false},

      {"observation", seen, observation(Json::object()), true},
      {"observed id of 32", seen, observation({{"observed_id", chars("1", 32)}}), true},
      {"observed id of 33", seen, observation({{"observed_id", chars("1", 33)}}), false},
      {"observed id empty reaches the store", seen, observation({{"observed_id", ""}}), true},
      {"observed id missing", seen, observation(Json::object(), "observed_id"), false},
      {"observed name of 200", seen, observation({{"observed_name", chars("名", 200)}}), true},
      {"observed name of 201", seen, observation({{"observed_name", chars("名", 201)}}), false},
      {"observed name empty", seen, observation({{"observed_name", ""}}), false},
      {"observed name missing", seen, observation(Json::object(), "observed_name"), false},
      {"blank context reaches the store", seen, observation({{"context", "  "}}), true},
      {"context of 501", seen, observation({{"context", chars("x", 501)}}), false},
      {"context missing", seen, observation(Json::object(), "context"), false},
      {"identity as text", seen, observation({{"identity_checked", "true"}}), false},
      {"image match as 1", seen, observation({{"image_matches", 1}}), false},
      {"expected URL of 1024", seen, observation({{"expected_image_url", chars("u", 1024)}}), true},
      {"expected URL of 1025", seen, observation({{"expected_image_url", chars("u", 1025)}}), false},
      {"expected URL missing", seen, observation(Json::object(), "expected_image_url"), false},
  };
  for (const auto& c : cases) {
    // The rows share the two expectations below, so the label is what tells in a failure message
    // which row it was.
    SCOPED_TRACE(c.label);
    // EXPECT rather than ASSERT lets the remaining rows run after a failure.
    if (c.accepted) {
      EXPECT_NO_THROW(c.schema.validate(c.body));
    } else {
      // An exception of another type fails the row as well.
      EXPECT_THROW(c.schema.validate(c.body), ValidationError);
    }
  }
}

TEST(CatalogBodies, ReadWithDefaults) {
  // from() reads what validate() returns, not the raw body, and a member left out has its default
  // by then: `note` is not sent and comes back empty.
  const auto name = GiftDisplayName::from(GiftDisplayName::schema().validate({{"name_ja", " バラ "}}));
  EXPECT_EQ(name.name_ja, " バラ ");  // trimmed by the store, which checks what it keeps
  EXPECT_EQ(name.note, "");

  // The flags are given different states, one sent as true and one left out, so a mix-up of the
  // two would show, and false is proved to be the default. The undeclared member `extra` does not
  // get the body refused.
  const auto seen = GiftObservation::from(GiftObservation::schema().validate(
      observation({{"identity_checked", true}, {"extra", "dropped"}})));
  EXPECT_EQ(seen.observed_id, "5655");
  EXPECT_EQ(seen.observed_name, "バラ");
  EXPECT_EQ(seen.context, "LIVE A");
  EXPECT_TRUE(seen.identity_checked);
  EXPECT_FALSE(seen.image_matches);
  EXPECT_EQ(seen.expected_image_url, "/gift-image/k1?v=p1");

  // 900 lies inside the bounds and equals neither of them, so a value replaced by a limit would be
  // noticed.
  EXPECT_EQ(CatalogSettings::from(CatalogSettings::schema().validate({{"refresh_interval", 900}}))
                .refresh_interval,
            900);
}

}  // namespace
}  // namespace fragtide::catalog

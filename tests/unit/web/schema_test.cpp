/*
 * Pins what a schema accepts in a JSON body and what validate() hands back. One parameterised test
 * runs a table of single-field schemas, each row saying whether its body passes or throws
 * ValidationError. Two further tests cover the shape of the returned object and bodies that are
 * not objects at all.
 */
#include "web/schema.hpp"

#include <gtest/gtest.h>

namespace fragtide::web {
namespace {

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores.
struct Case {
  const char* name;
  Field field;
  const char* body;  // JSON object text
  bool ok;
};

class SchemaCase : public ::testing::TestWithParam<Case> {};

TEST_P(SchemaCase, AcceptsOrRefuses) {
  const Case& c = GetParam();
  const Schema schema{c.field};
  // Parsing stays outside the expectations, so a row with malformed JSON fails with a parse error
  // instead of passing as a refusal.
  const Json body = Json::parse(c.body);
  if (c.ok) {
    EXPECT_NO_THROW(schema.validate(body)) << c.body;
  } else {
    EXPECT_THROW(schema.validate(body), ValidationError) << c.body;
  }
}

// Types are never converted: 600.0 is no int although it is whole, and true is no number. Range
// ends are inclusive, so range(1, 10) takes 10 but neither 0 nor 11. The huge value is 2^64 - 1,
// which does not fit a signed 64-bit integer and must still end as ValidationError. A default does
// not stand in for an explicit null: the row with otherwise("x") refuses it, and only allow_null()
// lets it through.
INSTANTIATE_TEST_SUITE_P(
    Strictness, SchemaCase,
    ::testing::Values(
        Case{"int_plain", int_field("n").require(), R"({"n": 600})", true},
        Case{"int_negative", int_field("n").require(), R"({"n": -3})", true},
        Case{"int_refuses_true", int_field("n").require(), R"({"n": true})", false},
        Case{"int_refuses_float", int_field("n").require(), R"({"n": 600.0})", false},
        Case{"int_refuses_text", int_field("n").require(), R"({"n": "600"})", false},
        Case{"int_range_low", int_field("n").range(1, 10), R"({"n": 0})", false},
        Case{"int_range_high", int_field("n").range(1, 10), R"({"n": 11})", false},
        Case{"int_range_edge", int_field("n").range(1, 10), R"({"n": 10})", true},
        Case{"int_huge_over_max", int_field("n").range(0, 10), R"({"n": 18446744073709551615})", false},
        Case{"text_refuses_number", text_field("t"), R"({"t": 5})", false},
        Case{"text_refuses_bool", text_field("t"), R"({"t": false})", false},
        // Lengths count code points: five Japanese characters are 15 bytes.
        Case{"text_length_code_points", text_field("t").max_len(5), R"({"t": "あいうえお"})", true},
        Case{"text_too_long", text_field("t").max_len(5), R"({"t": "あいうえおか"})", false},
        Case{"text_too_short", text_field("t").length(2, 5), R"({"t": "あ"})", false},
        Case{"bool_refuses_int", bool_field("b"), R"({"b": 1})", false},
        Case{"bool_ok", bool_field("b"), R"({"b": false})", true},
        Case{"number_takes_int", number_field("x"), R"({"x": 2})", true},
        Case{"number_takes_float", number_field("x"), R"({"x": 2.5})", true},
        Case{"number_refuses_bool", number_field("x"), R"({"x": true})", false},
        Case{"number_range", number_field("x").range(0, 1), R"({"x": 1.5})", false},
        Case{"object_refuses_list", object_field("o"), R"({"o": []})", false},
        Case{"array_refuses_object", array_field("a"), R"({"a": {}})", false},
        Case{"array_item_limit", array_field("a").length(0, 2), R"({"a": [1, 2, 3]})", false},
        Case{"missing_required", text_field("t").require(), R"({})", false},
        Case{"null_not_nullable", text_field("t").otherwise("x"), R"({"t": null})", false},
        Case{"null_nullable", text_field("t").allow_null(), R"({"t": null})", true},
        Case{"null_for_required_int", int_field("n").require(), R"({"n": null})", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Schema, FillsDefaultsKeepsDeclarationOrderAndDropsUndeclared) {
  const Schema schema{text_field("email").require(), text_field("password").require(),
                      text_field("name").otherwise(""), int_field("limit").otherwise(50)};
  const Json out = schema.validate(
      Json::parse(R"({"extra": 1, "password": "pw", "email": "a@b.c"})"));
  // Comparing the dumped text makes key order count. The body sends password before email, yet
  // email comes first because it was declared first; `extra` is gone, and the two absent fields
  // carry their defaults.
  EXPECT_EQ(out.dump(), R"({"email":"a@b.c","password":"pw","name":"","limit":50})");
}

TEST(Schema, RefusesBodiesThatAreNotObjects) {
  // The field is not marked as required, so these refusals come from the kind of the body and not
  // from a missing key.
  const Schema schema{text_field("t")};
  for (const char* body : {"[]", "\"x\"", "3", "null"}) {
    EXPECT_THROW(schema.validate(Json::parse(body)), ValidationError) << body;
  }
}

}  // namespace
}  // namespace fragtide::web

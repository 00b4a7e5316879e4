/*
 * Checks a request body against a list of declared fields and builds a fresh object from them.
 * validate walks the fields, settles absent and null members itself, and hands other values to
 * check_value, which picks the check by type. The first violation throws through fail, so a caller
 * gets either a complete record or an exception, with no partial result.
 */
#include "web/schema.hpp"

#include <limits>

#include "common/text.hpp"

namespace fragtide::web {
namespace {

[[noreturn]] void fail(const Field& field, const char* why) {
  throw ValidationError("field '" + field.name + "': " + why);
}

void check_integer(const Field& field, const Json& v) {
  // number_integer and number_unsigned only: never a boolean, a float such as 600.0 or a text.
  if (!v.is_number_integer()) fail(field, "must be an integer");
  // Non-negative integers arrive as number_unsigned; those beyond int64 only fail an upper bound.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // With a maximum of 100, 9223372036854775808 fails here; with no maximum it passes, and a
    // minimum needs no test because the value exceeds any int64.
    if (field.max) fail(field, "above maximum");
    return;
  }
  const auto i = v.get<std::int64_t>();
  if (field.min && i < *field.min) fail(field, "below minimum");
  if (field.max && i > *field.max) fail(field, "above maximum");
}

void check_number(const Field& field, const Json& v) {
  // Integers pass too: with a maximum of 10, both 10 and 10.0 are accepted and 10.5 fails.
  if (!v.is_number()) fail(field, "must be a number");
  const double d = v.get<double>();
  if (field.min && d < static_cast<double>(*field.min)) fail(field, "below minimum");
  if (field.max && d > static_cast<double>(*field.max)) fail(field, "above maximum");
}

void check_length(const Field& field, std::size_t n) {
  if (field.min_length && n < *field.min_length) fail(field, "too short");
  if (field.max_length && n > *field.max_length) fail(field, "too long");
}

void check_value(const Field& field, const Json& v) {
  switch (field.type) {
    case FieldType::Text:
      if (!v.is_string()) fail(field, "must be a text");
      check_length(field, text::length(v.get_ref<const std::string&>()));
      break;
    case FieldType::Integer:
      check_integer(field, v);
      break;
    case FieldType::Number:
      check_number(field, v);
      break;
    case FieldType::Boolean:
      if (!v.is_boolean()) fail(field, "must be true or false");
      break;
    case FieldType::Object:
      if (!v.is_object()) fail(field, "must be an object");
      break;
    case FieldType::Array:
      if (!v.is_array()) fail(field, "must be a list");
      check_length(field, v.size());
      break;
    case FieldType::Any:
      break;
  }
}

}  // namespace

Json Schema::validate(const Json& body) const {
  if (!body.is_object()) throw ValidationError("body must be a JSON object");
  Json out = Json::object();
  for (const Field& field : fields_) {
    const auto it = body.find(field.name);
    if (it == body.end()) {
      if (field.required) fail(field, "missing");
      // The default is stored without check_value, so it may lie outside the field's own limits.
      out[field.name] = field.default_value;
      continue;
    }
    // Null is settled before the type check, so even an Any field refuses it unless nullable is
    // set.
    if (it->is_null()) {
      if (!field.nullable) fail(field, "must not be null");
      out[field.name] = nullptr;
      continue;
    }
    check_value(field, *it);
    out[field.name] = *it;
  }
  return out;
}

}  // namespace fragtide::web

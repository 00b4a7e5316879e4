#pragma once
// Declared request body records. A schema lists fields with a type and limits; validation is
// strict (an integer takes only a JSON integer: not true, not 600.0, not "600"; a text only a
// string; a boolean only true/false) and raises ValidationError on any violation. The result
// holds every declared field (defaults filled in) in declaration order; undeclared members are
// dropped.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace fragtide::web {

enum class FieldType { Text, Integer, Boolean, Number, Object, Array, Any };

struct Field {
  std::string name;
  FieldType type = FieldType::Any;
  bool required = false;
  Json default_value = nullptr;  // used when the member is absent and not required
  bool nullable = false;         // null accepted as a value
  std::optional<std::int64_t> min, max;           // Integer/Number bounds, inclusive
  std::optional<std::size_t> min_length, max_length;  // Text (code points) / Array (items)

  Field& require() { required = true; return *this; }
  Field& otherwise(Json v) { default_value = std::move(v); return *this; }
  Field& allow_null() { nullable = true; return *this; }
  Field& range(std::int64_t lo, std::int64_t hi) { min = lo; max = hi; return *this; }
  Field& length(std::size_t lo, std::size_t hi) { min_length = lo; max_length = hi; return *this; }
  Field& max_len(std::size_t hi) { max_length = hi; return *this; }
};

inline Field text_field(std::string name) { return Field{std::move(name), FieldType::Text}; }
inline Field int_field(std::string name) { return Field{std::move(name), FieldType::Integer}; }
inline Field bool_field(std::string name) { return Field{std::move(name), FieldType::Boolean}; }
inline Field number_field(std::string name) { return Field{std::move(name), FieldType::Number}; }
inline Field object_field(std::string name) { return Field{std::move(name), FieldType::Object}; }
inline Field array_field(std::string name) { return Field{std::move(name), FieldType::Array}; }

class Schema {
 public:
  Schema(std::initializer_list<Field> fields) : fields_(fields) {}
  // body must be a JSON object; anything else is a ValidationError.
  Json validate(const Json& body) const;
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace fragtide::web

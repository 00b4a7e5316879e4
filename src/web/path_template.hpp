#pragma once
// A route's path template: literal segments, {name} text segments and {name:int} integer
// segments. Matching fills the parameters by name; integer segments match any text so that a
// wrong type reaches the route (and becomes a validation failure) instead of a 404.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fragtide::web {

class PathTemplate {
 public:
  // Throws std::invalid_argument for a malformed template.
  explicit PathTemplate(std::string pattern);

  const std::string& pattern() const { return pattern_; }
  bool match(std::string_view path, std::map<std::string, std::string>& params) const;
  // Throws ValidationError when an integer segment holds anything but an integer.
  void check_types(const std::map<std::string, std::string>& params) const;
  // True when the template's integer segments hold integers.
  bool types_ok(const std::map<std::string, std::string>& params) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter name
    bool is_param = false;
    bool is_int = false;
  };
  std::string pattern_;
  std::vector<Segment> segments_;
};

bool is_int_text(std::string_view s);

}  // namespace fragtide::web

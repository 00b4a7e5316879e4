#pragma once
// The two ways a request is refused. Handlers throw them; the web layer's error map
// (web/error_map.hpp) is the one place that turns them into the JSON answer {"detail": ...}.
// Domain code below the routes throws its own errors; the route that calls it maps them to a
// Refusal, so that only routes speak HTTP statuses.
#include <concepts>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fragtide {

using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The input a refusal concerns: the path of the request body member ("email", "unique_id",
// "gifts.2.name"). Pages find the field to mark by this key, never by the message, so a key
// stays stable whatever the wording.
struct FieldKey {
  FieldKey() = default;
  // From one text only: a braced header list never reads as a field key.
  template <class Text>
    requires std::convertible_to<Text, std::string_view>
  explicit FieldKey(Text&& text) : key(std::string_view(text)) {}

  std::string key;
};

// A refusal to the caller: a status, a detail, the field it concerns (if any) and extra headers.
// A detail that is null means "none of its own": the answer then carries the standard reason
// phrase of the status. A detail may also be an object or list, which is passed through
// unchanged.
class Refusal : public std::runtime_error {
 public:
  Refusal(int status, Json detail = nullptr, HeaderList headers = {})
      : Refusal(status, std::move(detail), FieldKey{}, std::move(headers)) {}
  Refusal(int status, Json detail, FieldKey field, HeaderList headers = {})
      : std::runtime_error(detail.is_string() ? detail.get<std::string>() : "refused"),
        status_(status), detail_(std::move(detail)), field_(std::move(field.key)),
        headers_(std::move(headers)) {}

  int status() const { return status_; }
  const Json& detail() const { return detail_; }
  // Empty when the refusal concerns no single field.
  const std::string& field() const { return field_; }
  const HeaderList& headers() const { return headers_; }

 private:
  int status_;
  Json detail_;
  std::string field_;
  HeaderList headers_;
};

// A request whose path, query or body does not satisfy the route's declared field rules, or a
// body that is not JSON at all. It is always answered with 422 and one fixed message; `reason` is
// for logs and tests only and never reaches the client.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(const std::string& reason) : std::runtime_error(reason) {}
};

}  // namespace fragtide

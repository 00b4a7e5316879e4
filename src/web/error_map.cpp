#include "web/error_map.hpp"

namespace fragtide::web {

ErrorMap::ErrorMap(ErrorTexts texts) : texts_(std::move(texts)) {}

std::string ErrorMap::text(std::string_view value) const {
  return texts_.translate ? texts_.translate(value) : std::string(value);
}

Response ErrorMap::answer(const Refusal& refusal) const {
  const Json& detail = refusal.detail();
  Json body = Json::object();
  if (detail.is_string()) {
    body["detail"] = text(detail.get_ref<const std::string&>());
  } else if (detail.is_null()) {
    // A refusal without a detail of its own shows the reason phrase of its status.
    body["detail"] = text(reason_phrase(refusal.status()));
  } else {
    body["detail"] = detail;
  }
  if (!refusal.field().empty()) body["field"] = refusal.field();
  Response response = Response::json(body, refusal.status());
  for (const auto& [name, value] : refusal.headers()) response.add_header(name, value);
  return response;
}

Response ErrorMap::answer(const ValidationError&) const {
  // The validator's own reason is for logs and tests; clients see one fixed text.
  Json body = Json::object();
  body["detail"] = texts_.validation_message.empty() ? text(reason_phrase(422))
                                                     : texts_.validation_message;
  return Response::json(body, 422);
}

}  // namespace fragtide::web

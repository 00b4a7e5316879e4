#pragma once
// Failures that carry an HTTP status. Handlers throw them; the web layer's edge turns them into
// the JSON error answer {"detail": ...} through the error handlers installed at start-up.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fragtide {

using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An error with a status and a detail. A detail that is null means "none of its own": the edge
// then answers the standard reason phrase of the status. A detail may also be an object or list,
// which is passed through unchanged.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, Json detail = nullptr, HeaderList headers = {})
      : std::runtime_error(detail.is_string() ? detail.get<std::string>() : "http error"),
        status_(status), detail_(std::move(detail)), headers_(std::move(headers)) {}

  int status() const { return status_; }
  const Json& detail() const { return detail_; }
  const HeaderList& headers() const { return headers_; }

 private:
  int status_;
  Json detail_;
  HeaderList headers_;
};

// A request whose path, query or body does not satisfy the route's declared field rules, or a
// body that is not JSON at all. Localization answers every one of them with 422 and one fixed
// message; `reason` is for logs and tests only and never reaches the client.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(const std::string& reason) : std::runtime_error(reason) {}
};

}  // namespace fragtide

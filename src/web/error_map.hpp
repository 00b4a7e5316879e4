#pragma once
// The one place where a refused request becomes an answer. Every refusal is answered as
// {"detail": D} with its status and headers, plus {"field": K} when it concerns one input field;
// a request that fails its declared field rules is answered 422 with one fixed message.
// Texts pass through the installed translation (the display dictionary of the service); objects
// and lists in a detail pass through unchanged. Immutable after start-up: safe from any thread.
#include <functional>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "web/response.hpp"

namespace fragtide::web {

struct ErrorTexts {
  // Applied to every message text, reason phrases included; empty: texts are sent as they are.
  std::function<std::string(std::string_view)> translate;
  // The one message of every 422 validation failure; empty: the reason phrase of 422.
  std::string validation_message;
};

class ErrorMap {
 public:
  explicit ErrorMap(ErrorTexts texts = {});

  // May throw whatever the translation throws; the caller answers that with the generic 500.
  Response answer(const Refusal& refusal) const;
  Response answer(const ValidationError& failure) const;

 private:
  std::string text(std::string_view value) const;

  ErrorTexts texts_;
};

}  // namespace fragtide::web

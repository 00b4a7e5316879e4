/*
 * Reads names and messages out of failures and raises status counters. Both failure readers
 * rethrow the exception_ptr to reach the exception's type, and the message reader falls back on
 * the type name, so a non-null failure without text is still identified.
 */
#include "receivers/receiver_types.hpp"

#include "common/log.hpp"
#include "net/ws_client.hpp"
#include "receivers/live_client.hpp"

namespace fragtide::receivers {
namespace {

// "nlohmann::json_abi_v3_11_2::detail::parse_error" -> "parse_error"; template arguments, if
// any, are dropped with their namespaces.
std::string strip_namespaces(const std::string& name) {
  // Cutting at '<' has to come first: "a::Box<b::C>" gives "Box", whereas the last "::" of the
  // whole name lies inside the arguments.
  std::string base = name.substr(0, name.find('<'));
  const auto pos = base.rfind("::");
  return pos == std::string::npos ? base : base.substr(pos + 2);
}

}  // namespace

std::string failure_type_name(const std::exception_ptr& failure) {
  if (!failure) return "unknown";
  try {
    std::rethrow_exception(failure);
  } catch (const net::WsError& e) {
    return std::string(e.type_name());
  } catch (const LiveClientError& e) {
    return e.type_name();
  } catch (...) {
    // Must be asked inside the handler, while the exception is still the current one.
    return strip_namespaces(log::current_exception_type());
  }
}

void bump(Json& status, const char* counter) {
  // The counter must already be a number in the record; a missing one reads as null, and the
  // conversion throws.
  status[counter] = status[counter].get<std::int64_t>() + 1;
}

std::string failure_message(const std::exception_ptr& failure) {
  if (!failure) return "unknown";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::string message = e.what();
    return message.empty() ? failure_type_name(failure) : message;
  } catch (...) {
    return failure_type_name(failure);
  }
}

}  // namespace fragtide::receivers

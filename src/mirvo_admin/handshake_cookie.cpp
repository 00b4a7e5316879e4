/*
 * Packs a handshake into a signed text value and opens it again. The value is base64url JSON, a
 * dot and the base64url HMAC-SHA256 of the encoded part, so both directions need the same key.
 * Opening gives nullopt for each kind of refusal, without telling the caller which one it was.
 */
#include "mirvo_admin/handshake_cookie.hpp"

#include "common/json.hpp"

namespace fragtide::mirvo_admin {
namespace {

constexpr std::size_t kCookieLimit = 2048;

}  // namespace

std::string seal_handshake(const Handshake& h, crypto::ByteView key) {
  const std::string payload = dump(Json{{"state", h.state}, {"nonce", h.nonce}, {"verifier", h.verifier},
                                        {"exp", h.expires_at}});
  // The tag covers the encoded text, so open_handshake can check it before decoding or parsing the
  // body.
  const std::string body = crypto::b64url(crypto::Bytes(payload.begin(), payload.end()));
  return body + "." + crypto::b64url(crypto::hmac_sha256(key, crypto::bytes_of(body)));
}

std::optional<Handshake> open_handshake(std::string_view value, crypto::ByteView key, std::int64_t now) {
  if (value.size() > kCookieLimit) return std::nullopt;
  // The base64url alphabet has no dot, so a sealed value holds exactly one.
  const auto dot = value.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view body = value.substr(0, dot);
  const auto tag = crypto::b64url_decode(value.substr(dot + 1));
  if (!tag || !crypto::hmac_sha256_verify(key, crypto::bytes_of(body), *tag)) return std::nullopt;
  const auto bytes = crypto::b64url_decode(body);
  if (!bytes) return std::nullopt;
  const auto json = parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!json || !json->is_object()) return std::nullopt;
  const auto text = [&json](const char* name) -> std::optional<std::string> {
    const auto it = json->find(name);
    if (it == json->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto exp = json->find("exp");
  auto state = text("state"), nonce = text("nonce"), verifier = text("verifier");
  if (!state || !nonce || !verifier || exp == json->end() || !exp->is_number_integer()) return std::nullopt;
  Handshake h{*state, *nonce, *verifier, exp->get<std::int64_t>()};
  // The expiry second itself is too late: with exp 100, a now of 99 opens and 100 does not.
  if (h.expires_at <= now) return std::nullopt;
  return h;
}

}  // namespace fragtide::mirvo_admin

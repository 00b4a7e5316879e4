/*
 * Talks to the OpenID provider for both halves of a sign-in. authorization_url builds the address
 * the browser is sent to, and redeem later trades the returned code for an ID token and checks its
 * claims. Both run discover first, and both need the same Handshake: its state, nonce and
 * challenge go out in the first half, its verifier and nonce are used in the second. Transport and
 * token errors are turned into OidcError.
 */
#include "mirvo_admin/oidc_client.hpp"

#include <cctype>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "mirvo_admin/config.hpp"
#include "mirvo_admin/id_token.hpp"
#include "net/http_client.hpp"

namespace fragtide::mirvo_admin {
namespace {

// Upper bound for the body of each provider answer, handed to the HTTP client as max_body.
// Jwks::parse applies its own, smaller limit to the key set.
constexpr std::size_t kAnswerLimit = 512 * 1024;

bool https_url(const Json& value) {
  if (!value.is_string()) return false;
  const auto url = parse_url(value.get<std::string>());
  return url && url->scheme == "https" && !url->host.empty() && !url->has_userinfo && !url->has_fragment;
}

Json json_object(const std::string& body, const char* what) {
  auto json = parse_json(body);
  if (!json || !json->is_object()) throw OidcError(std::string(what) + " is not a JSON object");
  return std::move(*json);
}

// "aud" may be one string or an array. A single audience must equal client_id; for ["a", "b"] the
// client must be listed and "azp" must name it too. An empty array or any other type is refused.
bool audience_holds(const Json& claims, const std::string& client_id) {
  const Json& aud = member(claims, "aud");
  if (aud.is_string()) return aud == client_id;
  if (!aud.is_array() || aud.empty()) return false;
  bool listed = false;
  for (const Json& a : aud) listed = listed || (a.is_string() && a == client_id);
  // Several audiences: the party the token was issued to must be this client.
  return listed && (aud.size() == 1 || member(claims, "azp") == client_id);
}

}  // namespace

std::string pkce_challenge(const std::string& verifier) { return crypto::b64url(crypto::sha256(verifier)); }

// Works byte by byte and writes a space as %20, not '+', so the result fits both a query and a
// form body: "openid email" becomes "openid%20email". The unsigned char keeps both kHex indexes
// within 0 to 15 for bytes above 127.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The thrown message carries only the error's type name, so neither the address nor the provider's
// answer reaches a log through it.
std::string OidcClient::fetch(const std::string& url) const {
  net::HttpRequest request;
  request.url = url;
  request.timeout = settings_.timeout;
  request.ca_file = settings_.ca_file;
  request.max_body = kAnswerLimit;
  request.headers = {{"Accept", "application/json"}};
  try {
    const auto response = net::http_request(request);
    net::require_status(response, 200);
    return response.body;
  } catch (const net::TransportError& e) {
    throw OidcError(std::string("provider request failed: ") + std::string(e.type_name()));
  }
}

ProviderEndpoints OidcClient::discover() const {
  const Json doc = json_object(fetch(settings_.issuer + "/.well-known/openid-configuration"), "discovery document");
  // Compared character by character, so a trailing slash in only one of the two issuers is a
  // mismatch.
  if (member(doc, "issuer") != settings_.issuer) throw OidcError("discovery names another issuer");
  for (const char* name : {"authorization_endpoint", "token_endpoint", "jwks_uri"}) {
    if (!https_url(member(doc, name))) throw OidcError(std::string("discovery ") + name + " is not https");
  }
  return {member(doc, "authorization_endpoint").get<std::string>(), member(doc, "token_endpoint").get<std::string>(),
          member(doc, "jwks_uri").get<std::string>()};
}

std::string OidcClient::authorization_url(const Handshake& h) const {
  const ProviderEndpoints endpoints = discover();
  std::string url = endpoints.authorization;
  // The endpoint may already carry a query; a second '?' would spoil it, so the parameters are
  // then joined with '&'.
  url += endpoints.authorization.find('?') == std::string::npos ? '?' : '&';
  url += "response_type=code&client_id=" + form_encode(settings_.client_id) +
         "&redirect_uri=" + form_encode(settings_.redirect_uri) + "&scope=" + form_encode("openid email") +
         "&state=" + form_encode(h.state) + "&nonce=" + form_encode(h.nonce) +
         "&code_challenge=" + form_encode(pkce_challenge(h.verifier)) +
         "&code_challenge_method=S256&prompt=select_account&max_age=300";
  return url;
}

Json OidcClient::redeem(const std::string& code, const Handshake& h, std::int64_t now) const {
  const ProviderEndpoints endpoints = discover();
  net::HttpRequest request;
  request.method = "POST";
  request.url = endpoints.token;
  request.timeout = settings_.timeout;
  request.ca_file = settings_.ca_file;
  request.max_body = kAnswerLimit;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  // redirect_uri must be the same value authorization_url sent, and code_verifier the text whose
  // hash went out as code_challenge; otherwise the provider turns the exchange down.
  request.body = "grant_type=authorization_code&code=" + form_encode(code) +
                 "&redirect_uri=" + form_encode(settings_.redirect_uri) +
                 "&client_id=" + form_encode(settings_.client_id) +
                 "&client_secret=" + form_encode(settings_.client_secret) +
                 "&code_verifier=" + form_encode(h.verifier);
  std::string body;
  try {
    const auto response = net::http_request(request);
    net::require_status(response, 200);
    body = response.body;
  } catch (const net::TransportError& e) {
    throw OidcError(std::string("token request failed: ") + std::string(e.type_name()));
  }
  const Json answer = json_object(body, "token answer");
  if (!member(answer, "id_token").is_string()) throw OidcError("no ID token returned");

  Json claims;
  // TokenError becomes OidcError so that callers have one type to catch; an OidcError from fetch
  // passes through unchanged.
  try {
    const Jwks keys = Jwks::parse(fetch(endpoints.jwks));
    claims = verify_jws(member(answer, "id_token").get<std::string>(), keys);
  } catch (const TokenError& e) {
    throw OidcError(e.what());
  }
  if (member(claims, "iss") != settings_.issuer) throw OidcError("ID token names another issuer");
  if (!audience_holds(claims, settings_.client_id)) throw OidcError("ID token is for another audience");
  // There is no leeway: with now at 1000, an exp of 1000 is refused and 1001 is accepted. A
  // fractional or textual exp is refused as well.
  const Json& exp = member(claims, "exp");
  if (!exp.is_number_integer() || exp.get<std::int64_t>() <= now) throw OidcError("ID token expired");
  // Ties the token to this handshake: one issued for another sign-in carries a different nonce.
  const Json& nonce = member(claims, "nonce");
  if (!nonce.is_string() || !crypto::constant_time_equal(nonce.get<std::string>(), h.nonce)) {
    throw OidcError("ID token nonce does not match");
  }
  // Callers may read "sub" as a string without checking it again; google_callback does.
  if (!member(claims, "sub").is_string()) throw OidcError("ID token names no subject");
  return claims;
}

}  // namespace fragtide::mirvo_admin

/*
 * Handles the gallery saves, the preview and the pages. Both saves do their store work in a
 * callback given to save_settings: compare the version, read the stored row, validate against it,
 * then write and raise the revision, all on the connection passed in. The combined routes first
 * check the nested rules and gallery, and put the member's name in front of a refusal's field so
 * the editor can find it. Preview validates in the same way but writes nothing here. Pages are put
 * together from resource files.
 */
#include "gallery/gallery_routes.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/json.hpp"
#include "gallery/gallery_bodies.hpp"
#include "gallery/gallery_document.hpp"
#include "service/live_state.hpp"
#include "service/rules.hpp"
#include "service/settings_routes.hpp"
#include "service/settings_save.hpp"

namespace fragtide::gallery {
namespace {

constexpr const char* kEditorMarker = "<!--MIRVO_GALLERY_EDITOR-->";

// The pages are read anew on every request, so an edited resource shows without a restart.
std::string read_text_file(const std::filesystem::path& file) {
  // Binary mode passes the file's bytes on unchanged, without newline conversion on Windows.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("page not found: " + file.filename().string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::int64_t user_id_of(const web::Request& request) {
  // The user must already be in the request state, so call this only from handlers registered with
  // the changing guard.
  return request.state["user"]["id"].get<std::int64_t>();
}

// Runs `check` and reports its refusal on the member path below `prefix` ("rules.gifts.2.name"),
// since the nested document is one member of the combined body.
template <class Check>
Json under(const std::string& prefix, Check&& check) {
  try {
    return check();
  } catch (const Refusal& refusal) {
    // A refusal without a field concerns no single member and passes unchanged. Otherwise
    // "cards.7.image_url" under "gallery" becomes "gallery.cards.7.image_url", with status,
    // message and headers kept.
    if (refusal.field().empty()) throw;
    throw Refusal(refusal.status(), refusal.detail(), FieldKey{prefix + "." + refusal.field()},
                  refusal.headers());
  }
}

// The rules and gallery inputs of a combined body, checked against their own declared fields.
struct GiftSettingsInput {
  Json rules;
  // Checked against its field rules only; validate_gallery still has to run, since it needs the
  // previous document as well.
  Json gallery;
};
GiftSettingsInput read_gift_settings(const Json& body) {
  Json rules_in = service::rules_body_schema().validate(body["rules"]);
  Json gallery_in = gallery_body_schema().validate(body["gallery"]);
  // The rules are validated here, so the gallery is later checked against the validated rules, not
  // the raw input.
  return {under("rules", [&] { return service::validate_rules(rules_in); }), std::move(gallery_in)};
}

db::Row stored_settings(db::Connection& c, std::int64_t user_id) {
  auto row = c.query_one("SELECT rules, gallery_json FROM users WHERE id = ?", {user_id});
  if (!row) throw Refusal(404);
  return std::move(*row);
}

web::Response save_gallery(const GalleryRouteParts& parts, web::Request& request) {
  const Json& input = request.json;
  const std::int64_t user_id = user_id_of(request);
  const std::string session = service::session_key(request);
  return web::Response::json(service::save_settings(parts.core, user_id, session, [&](db::Connection& c) {
    // The version is optional on this route: a null skips the comparison, and the save then goes
    // ahead whatever changed since the page was loaded.
    if (input["expected_version"].is_string())
      check_gift_settings_version(c, user_id, input["expected_version"].get<std::string>());
    const db::Row row = stored_settings(c, user_id);
    // This route leaves the rules alone, so cards are matched against the stored ones. Rules that
    // do not parse count as empty, and then no card matches.
    const Json rules = parse_json(row["rules"].get<std::string>()).value_or(Json::object());
    const Json gallery = validate_gallery(input, rules, read_gallery(row["gallery_json"].get<std::string>()));
    c.exec("UPDATE users SET gallery_json = ?, revision = revision + 1 WHERE id = ?", {dump(gallery), user_id});
  }));
}

web::Response save_gift_settings(const GalleryRouteParts& parts, web::Request& request) {
  // Reading the input before save_settings refuses a malformed body before any store work begins.
  const GiftSettingsInput input = read_gift_settings(request.json);
  const std::int64_t user_id = user_id_of(request);
  const std::string session = service::session_key(request);
  return web::Response::json(service::save_settings(parts.core, user_id, session, [&](db::Connection& c) {
    check_gift_settings_version(c, user_id, request.json["expected_version"].get<std::string>());
    const db::Row row = stored_settings(c, user_id);
    const Json previous = read_gallery(row["gallery_json"].get<std::string>());
    const Json previous_rules = parse_json(row["rules"].get<std::string>()).value_or(Json::object());
    Json gallery = under("gallery", [&] { return validate_gallery(input.gallery, input.rules, previous); });
    // Merging after validation keeps cards of removed entries out of the 40-card limit and leaves
    // them as stored. The result can hold up to 140 cards: 40 validated and 100 kept. The previous
    // rules only tell which entries this save removes.
    gallery["cards"] = merge_cards(member(previous, "cards"), gallery["cards"], input.rules, previous_rules);
    c.exec("UPDATE users SET rules = ?, gallery_json = ?, revision = revision + 1 WHERE id = ?",
           {dump(input.rules), dump(gallery), user_id});
  }));
}

web::Response preview(const GalleryRouteParts& parts, web::Request& request) {
  const GiftSettingsInput input = read_gift_settings(request.json);
  // With no previous document, optional members sent as null show their defaults here, even where
  // a save would keep the stored value.
  const Json gallery = under("gallery", [&] { return validate_gallery(input.gallery, input.rules, Json()); });
  return web::Response::json(parts.views.view(gallery, input.rules, user_id_of(request)));
}

// The `embed` query as a boolean: 1/0, true/false, yes/no, on/off in any case; absent is false.
bool embed_query(const web::Request& request) {
  const auto value = request.query("embed");
  if (!value) return false;
  std::string lower;
  // Only ASCII letters are lowered, so the result does not depend on the locale.
  for (char c : *value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const char* yes : {"1", "true", "yes", "on"})
    if (lower == yes) return true;
  for (const char* no : {"0", "false", "no", "off"})
    if (lower == no) return false;
  throw ValidationError("query 'embed': must be true or false");
}

web::Response editor_page(const GalleryRouteParts& parts, bool embedded) {
  const auto folder = parts.resources / "static";
  std::string shell = read_text_file(folder / (embedded ? "gallery_embed.html" : "gallery.html"));
  const std::string editor = read_text_file(folder / "gallery_editor.html");
  const auto at = shell.find(kEditorMarker);
  // A shell without the marker is served as it is. The editor goes in before localization, so its
  // text passes through that step too.
  if (at != std::string::npos) shell.replace(at, std::string_view(kEditorMarker).size(), editor);
  web::Response response = web::Response::html(parts.l10n.html(shell));
  response.set_header("Cache-Control", "no-store");
  return response;
}

}  // namespace

// The handlers keep a reference to `parts`, so it and all it refers to must outlive the app's
// request handling.
void register_gallery_routes(web::App& app, const GalleryRouteParts& parts) {
  // The session first, then the origin, before the body's field rules.
  const web::Guard changing = parts.accounts.changing_guard();
  auto with_body = [&](const web::Schema& schema) { return web::RouteOptions::guarded(changing, schema); };
  app.post("/api/gallery", [&parts](web::Request& r) { return save_gallery(parts, r); },
           with_body(gallery_body_schema()));
  app.post("/api/gift-settings", [&parts](web::Request& r) { return save_gift_settings(parts, r); },
           with_body(gift_settings_body_schema()));
  app.post("/api/gallery/preview", [&parts](web::Request& r) { return preview(parts, r); },
           with_body(gift_settings_body_schema()));

  app.get("/gift-gallery", [&parts](web::Request& r) { return editor_page(parts, embed_query(r)); });
  app.get("/gift-gallery/embed", [&parts](web::Request&) { return editor_page(parts, true); });
  // This page is registered without the changing guard; the key in the path selects the creator,
  // and a malformed key and an unknown one both give 404.
  app.get("/gallery/{overlay_key}", [&parts](web::Request& r) {
    // The form check comes first: a malformed key never reaches the store.
    const std::string& key = r.param("overlay_key");
    if (!service::overlay_key_form(key) || !service::find_overlay_owner(parts.core, key)) throw Refusal(404);
    return parts.l10n.page(parts.resources / "static" / "gallery_overlay.html");
  });
}

}  // namespace fragtide::gallery

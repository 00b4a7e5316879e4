/*
 * Declares the field rules of two request bodies as schemas, each built on its first call and then
 * shared by reference. Optional gallery members left out become null, which validate_gallery takes
 * as "not given".
 */
#include "gallery/gallery_bodies.hpp"

namespace fragtide::gallery {

const web::Schema& gallery_body_schema() {
  // Apart from expected_version, the members that allow null are those of kKeptMembers, with the
  // same ranges; change a limit in both places.
  static const web::Schema schema{
      web::text_field("theme").otherwise("cute"),
      web::int_field("size").range(60, 150).require(),
      web::int_field("columns").range(2, 8).require(),
      web::text_field("mode").otherwise("grid"),
      web::bool_field("show_effect").otherwise(true),
      web::object_field("cards").otherwise(Json::object()),
      web::int_field("image_size").range(32, 160).allow_null().otherwise(nullptr),
      web::int_field("max_items").range(1, 40).allow_null().otherwise(nullptr),
      web::text_field("align").allow_null().otherwise(nullptr),
      web::text_field("background").allow_null().otherwise(nullptr),
      web::int_field("background_opacity").range(0, 100).allow_null().otherwise(nullptr),
      web::text_field("text_color").allow_null().otherwise(nullptr),
      web::bool_field("animate").allow_null().otherwise(nullptr),
      web::bool_field("show_details").allow_null().otherwise(nullptr),
      web::text_field("expected_version").length(64, 64).allow_null().otherwise(nullptr)};
  return schema;
}

const web::Schema& gift_settings_body_schema() {
  // The version is required here, so a combined save cannot skip the comparison with the stored
  // settings.
  static const web::Schema schema{web::object_field("rules").require(),
                                  web::object_field("gallery").require(),
                                  web::text_field("expected_version").length(64, 64).require()};
  return schema;
}

}  // namespace fragtide::gallery

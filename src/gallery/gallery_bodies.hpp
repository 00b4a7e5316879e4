#pragma once
// The declared request bodies of the gallery routes: a gallery input, and the gift settings input
// (a rules input and a gallery input with the version they were edited from). Nested inputs are
// checked against their own schema by the route.
#include "web/schema.hpp"

namespace fragtide::gallery {

const web::Schema& gallery_body_schema();
const web::Schema& gift_settings_body_schema();

}  // namespace fragtide::gallery

#pragma once
// The gift gallery joins the stream service: the gallery members of the creator's snapshot, the
// gift settings version the rules save checks, the gallery and gift settings saves, the preview,
// and the editor and overlay pages.
#include "service/context.hpp"
#include "web/app.hpp"

namespace fragtide::gallery {

// The stream service's gallery subsystem (its entry in the subsystem list).
void install(web::App& app, service::Context& context);

}  // namespace fragtide::gallery

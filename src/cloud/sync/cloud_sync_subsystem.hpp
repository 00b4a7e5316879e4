#pragma once
// The cloud account joins the stream service: the link state in the creator's snapshot, the
// cloud copy's hooks in the settings saves and the logout, and the cloud routes and pages.
// Without cloud settings in the environment the service runs as before and the cloud routes say
// that the cloud is not configured.
#include "service/context.hpp"
#include "web/app.hpp"

namespace fragtide::cloud {

// The stream service's cloud subsystem (its entry in the subsystem list); installed after the
// gallery, so its snapshot members follow the gallery's.
void install(web::App& app, service::Context& context);

}  // namespace fragtide::cloud

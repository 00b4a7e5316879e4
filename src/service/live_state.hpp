#pragma once
// Live state publication: the creator's state snapshot (private and public forms), the overlay
// page, the public state route and the two WebSocket streams that push a new snapshot whenever
// something visible changed.
#include <cstdint>
#include <optional>
#include <string>

#include "service/accounts.hpp"
#include "service/core.hpp"
#include "service/public_feed.hpp"
#include "web/app.hpp"

namespace fragtide::localization {
class Localization;
}

namespace fragtide::service {

// Builds the snapshot of a creator (no lock; one unit of work). Throws a Refusal 404 for an
// unknown creator.
Json user_snapshot(const ServiceCore& core, std::int64_t user_id, bool is_public);
// The gift settings version of a users row: the first answer of the snapshot extensions, in the
// order they were added; nothing when none keeps gift settings. No store, no lock of its own.
std::optional<std::string> gift_settings_version(const ServiceCore& core, const Json& user_row);
// Overlay keys accepted by the overlay page: 20 to 80 of A-Z a-z 0-9 _ -.
bool overlay_key_form(std::string_view key);
// Creator id of an overlay key, or nullopt.
std::optional<std::int64_t> find_overlay_owner(const ServiceCore& core, const std::string& key);

void register_live_routes(web::App& app, const ServiceCore& core, const Accounts& accounts,
                          const localization::Localization& l10n,
                          const std::filesystem::path& resource_root, PublicFeed& feed);

}  // namespace fragtide::service

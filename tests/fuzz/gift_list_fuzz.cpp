// Fuzz target for the gift-list reader: any text that parses as JSON is read as TikTok's answer
// and as the stored rows offered back at start-up. It must end in rows or in the reader's own
// refusal, and every kept row must satisfy the catalog's rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/gift_list_parser.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fragtide;
  const auto answer = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  for (const Json& candidate : {*answer, Json{{"gifts", *answer}}}) {
    try {
      const auto parsed = catalog::parse_gift_list(candidate, catalog::default_image_hosts());
      for (const Json& row : parsed.rows) {
        const std::string& id = row["id"].get_ref<const std::string&>();
        if (id.empty() || !text::all_ascii_digits(id) || text::trim(row["name"].get<std::string>()).empty() ||
            text::length(row["name"].get<std::string>()) > catalog::kMaxGiftNameLength ||
            (!row["image_url"].get<std::string>().empty() &&
             !catalog::image_url_allowed(row["image_url"].get<std::string>(), catalog::default_image_hosts()))) {
          std::abort();
        }
      }
    } catch (const catalog::GiftListError&) {
    }
  }
  return 0;
}

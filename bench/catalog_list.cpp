// Reading and storing a 5,000-gift list: the JSON text parsed, checked row by row and written to
// the catalog database (all rows replaced in one transaction), next to parsing the same JSON
// text alone in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "catalog/catalog_store.hpp"
#include "catalog/gift_list_parser.hpp"
#include "common/json.hpp"

using namespace fragtide;
using Clock = std::chrono::steady_clock;

namespace {

// Ids start at 5001, every seventh gift has type 1 and the others type 2. diamond_count wraps at
// 3000: with the default 5,000 gifts, number 2999 gets 2999, number 3000 gets 0 and number 5000
// gets 2000.
std::string gift_list_text(int count) {
  Json gifts = Json::array();
  for (int i = 1; i <= count; ++i) {
    gifts.push_back(Json{{"id", 5000 + i},
                         {"name", "ギフト " + std::to_string(i)},
                         {"diamond_count", i % 3000},
                         {"type", i % 7 == 0 ? 1 : 2},
                         {"describe", "sent a gift"},
                         {"image",
                          {{"uri", "webcast-va/gift-" + std::to_string(i)},
                           {"url_list",
                            {"https://p16-webcast.tiktokcdn.com/img/maliva/webcast-va/gift-" + std::to_string(i) + "~tplv-obj.webp",
                             "https://p19-webcast.tiktokcdn.com/img/maliva/webcast-va/gift-" + std::to_string(i) + "~tplv-obj.webp"}}}}});
  }
  // The array sits under data.gifts because main hands answer["data"] to parse_gift_list.
  return Json{{"data", {{"gifts", gifts}}}, {"status_code", 0}}.dump();
}

// Keeps the shortest of the runs, since other load on the machine only lengthens a run. With
// rounds at 0 or below, f never runs and the result stays 1e18.
template <class F>
double best_ms(int rounds, F f) {
  double best = 1e18;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string text = gift_list_text(count);
  const auto folder = std::filesystem::temp_directory_path() / "fragtide-bench-catalog";
  std::filesystem::remove_all(folder);
  const catalog::CatalogStore store(folder / "catalog.sqlite3");
  const Json state = {{"state", "ready"}, {"fetched_at", 1.0}, {"skipped", 0}};

  // The check makes use of the parsed value and stops the program rather than time a parse that
  // produced nothing.
  const double json_only = best_ms(rounds, [&] {
    if (parse_json(text)->empty()) std::abort();
  });
  // The text is parsed again inside the timed part, so this figure includes a JSON parse and the
  // printed ratio sets the whole path against that share of it. From the second round on, the
  // store already holds the rows of the round before.
  const double full = best_ms(rounds, [&] {
    const Json answer = *parse_json(text);
    const auto parsed = catalog::parse_gift_list(answer["data"], catalog::default_image_hosts());
    store.persist(state, &parsed.rows);
  });
  std::printf("gift list of %d entries (%zu bytes): parse JSON only %.1f ms; parse, check and store %.1f ms "
              "(%.1fx the JSON parse)\n",
              count, text.size(), json_only, full, full / json_only);
  std::filesystem::remove_all(folder);
  return 0;
}

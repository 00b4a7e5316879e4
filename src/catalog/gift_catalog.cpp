/*
 * Holds the gift catalog in memory as one JSON state with lookup indexes, refreshes it from the
 * gift list client and serves cached pictures. mutex_ guards the state, the indexes and pictures_.
 * fetching_ admits one list fetch at a time: ensure or refresh claims it, and begin_attempt or
 * run_fetch releases it. A fetched list is parsed and stored before it replaces state_, and the
 * indexes are then rebuilt. Picture fetches take the key's mutex, then a slot, then mutex_ for a
 * short update that raises image_revision.
 */
#include "catalog/gift_catalog.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <iterator>
#include <new>
#include <system_error>

#include "catalog/catalog_store.hpp"
#include "catalog/gift_list_parser.hpp"
#include "common/json.hpp"
#include "db/database.hpp"
#include "receivers/live_client.hpp"
#include "receivers/webcast/webcast_settings.hpp"

namespace fragtide::catalog {

namespace fs = std::filesystem;

namespace {

constexpr const char* kThreadName = "mirvo-catalog-http";
// Refresh intervals are in seconds: six hours by default, from five minutes up to one day.
constexpr std::int64_t kDefaultInterval = 21600;
constexpr std::int64_t kMinInterval = 300;
constexpr std::int64_t kMaxInterval = 86400;

// The list fetch ran past its overall limit.
class FetchTimeout : public std::runtime_error {
 public:
  FetchTimeout() : std::runtime_error("the gift list fetch ran past its time limit") {}
};

// Also serves as the list of known members: restore skips a stored key that is absent here, so a
// new state member must be added to this object to survive a restart.
Json initial_state() {
  return Json{{"state", "empty"},
              {"items", Json::array()},
              {"fetched_at", nullptr},
              {"attempted_at", nullptr},
              {"error", ""},
              {"source", "TikTok LIVE public gift list (/webcast/gift/list/), fetched by the FRAGTIDE webcast client " +
                             std::string(receivers::kLiveClientVersion)},
              {"skipped", 0},
              {"refresh_interval", kDefaultInterval},
              {"provenance", Json{{"region_verified", false}, {"request_region", "unknown"}}},
              {"image_revision", 0}};
}

// Both bounds are inclusive and floats are refused even when whole: 300 and 86400 pass, 299 and
// 300.0 do not.
bool valid_interval(const Json& v) {
  return v.is_number_integer() && v.get<std::int64_t>() >= kMinInterval && v.get<std::int64_t>() <= kMaxInterval &&
         !(v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxInterval));
}

// The type test comes first because get<double> throws on null or a string.
bool valid_time(const Json& v) { return v.is_number() && v.get<double>() >= 0; }

// The class of a failure as the catalog's error text names it.
std::string failure_type(std::exception_ptr failure) {
  // Rethrowing lets the catch clauses sort the failure by type. The specific classes must stay
  // above std::exception, which would otherwise catch them first; FetchTimeout, for example, would
  // be named RuntimeError.
  try {
    std::rethrow_exception(failure);
  } catch (const receivers::LiveClientError& e) {
    return e.type_name();
  } catch (const net::TransportError& e) {
    return std::string(e.type_name());
  } catch (const FetchTimeout&) {
    return "TimeoutError";
  } catch (const db::BusyError&) {
    return "DatabaseBusyError";
  } catch (const db::Error&) {
    return "DatabaseError";
  } catch (const ImageError& e) {
    return e.type_name();
  } catch (const std::system_error&) {  // file-system failures included
    return "OSError";
  } catch (const std::bad_alloc&) {
    return "MemoryError";
  } catch (const std::exception&) {
    return "RuntimeError";
  } catch (...) {
    return "Exception";
  }
}

// A stored row offered to the parser as a gift-list entry: its one picture URL is checked again.
Json as_entry(const Json& row) {
  Json entry = Json::object();
  entry["id"] = member(row, "id");
  entry["name"] = member(row, "name");
  entry["image"] = Json{{"url_list", Json::array({member(row, "image_url")})}};
  entry["diamond_count"] = member(row, "diamond_count");
  entry["type"] = member(row, "type");
  return entry;
}

// One of the picture slots, held for a whole fetch (or compare).
class Slot {
 public:
  // Blocks until a slot is free; the destructor gives it back on return and on an exception alike.
  explicit Slot(std::counting_semaphore<64>& slots) : slots_(slots) { slots_.acquire(); }
  ~Slot() { slots_.release(); }
  // A copy would release the same slot twice.
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::counting_semaphore<64>& slots_;
};

}  // namespace

GiftListClientFactory default_client_factory(const EnvLookup& env) {
  // The settings are copied into the returned factory, so env is read here once and need not
  // outlive this call.
  webcast::WebcastSettings settings = webcast::settings_from_environment(env);
  settings.http_timeout = std::chrono::seconds(12);
  return [settings] { return webcast::make_gift_list_client(settings, receivers::kLiveClientVersion); };
}

GiftCatalogOptions options_from_environment(fs::path directory, const EnvLookup& env) {
  GiftCatalogOptions options;
  options.directory = std::move(directory);
  options.client_factory = default_client_factory(env);
  options.image_hosts = image_hosts_from_environment(env);
  // Picture fetches use the same ca_file and connect_to as the list client.
  const webcast::WebcastSettings settings = webcast::settings_from_environment(env);
  options.image_fetch.ca_file = settings.ca_file;
  options.image_fetch.connect_to = settings.connect_to;
  return options;
}

// The other members read options_, so it must be initialised first. The slot count is clamped to
// the semaphore's range: 0 becomes 1, since with no slots a picture fetch would wait forever, and
// 100 becomes 64.
GiftCatalog::GiftCatalog(GiftCatalogOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : system_time()),
      images_(options_.directory / "images", options_.image_cache_limit),
      state_(initial_state()),
      slots_(std::clamp(options_.image_slots, 1, 64)) {
  if (!options_.client_factory) options_.client_factory = default_client_factory(EnvLookup{});
  std::lock_guard lock(mutex_);
  restore();
  // The cached pictures must be known before rebuild_indexes runs, which joins them with the
  // restored rows.
  for (auto& picture : images_.scan()) pictures_[picture.key] = {picture.sha256, picture.fetched_at};
  rebuild_indexes();
}

GiftCatalog::~GiftCatalog() {
  // The background fetch goes first because it can still add an entry to requests_.
  if (background_.joinable()) background_.join();
  // A request that overran its limit still runs until its own timeout ends it; it must be done
  // before the process may tear down what it uses.
  std::lock_guard lock(requests_mutex_);
  // Joining under requests_mutex_ cannot deadlock, as the request threads do not take that mutex.
  for (auto& request : requests_) request.thread.join();
}

// Runs the fetch on a thread of its own and waits for at most limit. After a timeout that thread
// carries on, so the client, the promise and the done flag are shared with it and outlive this
// call.
Json GiftCatalog::fetch_with_limit(std::shared_ptr<webcast::GiftListClient> client, std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<Json>>();
  auto answer = promise->get_future();
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(requests_mutex_);
    // Requests that finished since the last fetch are joined here, so the list stays short.
    std::erase_if(requests_, [](Request& request) {
      // done is set as the thread's last step, so the join below hardly waits.
      if (!request.done->load()) return false;
      request.thread.join();
      return true;
    });
    requests_.push_back({std::thread([client = std::move(client), promise, done] {
                           try {
                             promise->set_value(client->fetch());
                           } catch (...) {
                             promise->set_exception(std::current_exception());
                           }
                           // The answer is already set, so a slow close does not hold up the
                           // waiting caller.
                           try {
                             client->close();
                           } catch (...) {  // a failed close changes nothing about the answer
                           }
                           *done = true;
                         }),
                         done});
  }
  if (answer.wait_for(limit) != std::future_status::ready) throw FetchTimeout();
  // Rethrows here whatever the client's fetch threw on its own thread.
  return answer.get();
}

// Runs in the constructor with mutex_ held. A std::exception does not leave it: the catalog then
// starts in state "error" with whatever was restored so far. If the store could not be opened,
// store_ stays null, which the later writers check.
void GiftCatalog::restore() {
  // A setting that cannot be decoded is reported like an unreadable store, but the rows are
  // still restored: they are stored apart from the settings and stay usable for gift lookups.
  bool unreadable = false;
  try {
    store_ = std::make_unique<CatalogStore>(options_.directory / "catalog.sqlite3");
    for (auto& [key, value] : store_->read_meta()) {
      if (key == "items" || !state_.contains(key)) continue;  // a member of another version
      // A value that could not be decoded leaves the default from initial_state in place.
      if (value) {
        state_[key] = std::move(*value);
      } else {
        unreadable = true;
      }
    }
    // Valid JSON can still have the wrong type. Each member is put back to a usable default here
    // because later code reads it unchecked, as snapshot_locked does with refresh_interval.
    if (!valid_interval(state_["refresh_interval"])) state_["refresh_interval"] = kDefaultInterval;
    for (const char* key : {"fetched_at", "attempted_at"}) {
      if (!valid_time(state_[key])) state_[key] = nullptr;
    }
    if (!state_["error"].is_string()) state_["error"] = "";
    for (const char* key : {"skipped", "image_revision"}) {
      if (!state_[key].is_number_integer()) state_[key] = 0;
    }
    if (!state_["source"].is_string()) state_["source"] = initial_state()["source"];
    if (!state_["provenance"].is_object()) state_["provenance"] = initial_state()["provenance"];

    // Stored rows pass through the parser again with the current image_hosts, so a changed host
    // list applies to them too.
    const std::vector<Json> stored = store_->read_rows();
    if (!stored.empty()) {
      Json entries = Json::array();
      for (const Json& row : stored) entries.push_back(as_entry(row));
      auto parsed = parse_gift_list(Json{{"gifts", std::move(entries)}}, options_.image_hosts);
      state_["items"] = std::move(parsed.rows);
    } else if (state_["fetched_at"].is_null() && fs::exists(options_.directory / "catalog.json")) {
      // The older single-file catalog: taken over once, then the database is what counts.
      std::ifstream in(options_.directory / "catalog.json", std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const Json old = parse_json_or_throw(text);
      Json entries = Json::array();
      for (const Json& row : member(old, "items").is_array() ? member(old, "items") : Json::array()) {
        // An entry that is not an object is handed on unchanged, which leaves the verdict to the
        // parser.
        entries.push_back(row.is_object() ? as_entry(row) : row);
      }
      auto parsed = parse_gift_list(Json{{"gifts", std::move(entries)}}, options_.image_hosts);
      state_["items"] = parsed.rows;
      const Json& fetched_at = member(old, "fetched_at");
      state_["fetched_at"] = valid_time(fetched_at) ? fetched_at : Json(nullptr);
      const Json& skipped = member(old, "skipped");
      state_["skipped"] = skipped.is_number_integer() ? skipped : Json(0);
      // Once rows or a fetched_at are in the database, the condition above no longer holds and
      // catalog.json is not read again.
      store_->persist(state_, &parsed.rows);
    }
    // The stored state is not trusted across a restart: a "loading" or "ready" from the last run
    // becomes "cached" or "empty" by what was restored. A stored error text then turns it into
    // "error".
    state_["state"] = state_["items"].empty() ? "empty" : "cached";
    if (!state_["error"].get<std::string>().empty()) state_["state"] = "error";
  } catch (const std::exception&) {
    unreadable = true;
  }
  // Stands after the try so that it overrides the state set there, while restored items remain.
  if (unreadable) {
    state_["state"] = "error";
    state_["error"] = kStoredCatalogMessage;
  }
}

// Needs mutex_ held, and must run after any change to the items or to pictures_. by_id_ stores
// positions in the items array, so replacing the array makes them stale. emplace keeps the first
// entry when an id or URL occurs twice.
void GiftCatalog::rebuild_indexes() {
  by_id_.clear();
  by_url_.clear();
  by_key_.clear();
  Json& items = state_["items"];
  for (std::size_t i = 0; i < items.size(); ++i) {
    Json& row = items[i];
    by_id_.emplace(row["id"].get<std::string>(), i);
    const std::string url = row["image_url"].get<std::string>();  // the row may grow below
    // A gift without a picture can still be found by id but gets no entry in by_url_ or by_key_.
    if (url.empty()) {
      row["preview_url"] = "";
      row.erase("image_fetched_at");
      continue;
    }
    const std::string key = image_key(url);
    const auto picture = pictures_.find(key);
    // The picture's hash is part of the preview address, so the address changes with the content;
    // an empty hash stands for a picture not cached yet.
    row["preview_url"] = preview_path(key, picture == pictures_.end() ? std::string{} : picture->second.sha256);
    if (picture != pictures_.end() && picture->second.fetched_at) {
      row["image_fetched_at"] = *picture->second.fetched_at;
    } else {
      // The row may still carry a time from an earlier rebuild.
      row.erase("image_fetched_at");
    }
    by_url_.emplace(url, row["preview_url"].get<std::string>());
    by_key_.emplace(key, url);
  }
}

// Callers hold mutex_, as the whole state is read. The null rows argument leaves the stored gifts
// untouched.
void GiftCatalog::persist_meta_quietly() {
  try {
    if (store_) store_->persist(state_, nullptr);
  } catch (const std::exception&) {  // the state in memory is what counts until the next store
  }
}

Json GiftCatalog::snapshot_locked() const {
  Json copy = state_;
  const double t = now();
  const Json& attempted = state_["attempted_at"];
  // Without an earlier attempt the elapsed time is the full clock value, so retry_after comes out
  // as 0. With a min_refresh of 60 and an attempt 45.4 seconds ago, 14.6 is left and rounds to 15.
  const double elapsed = attempted.is_number() ? t - attempted.get<double>() : t;
  copy["retry_after"] = static_cast<std::int64_t>(std::nearbyint(std::max(0.0, options_.min_refresh - elapsed)));
  const std::string& state = state_["state"].get_ref<const std::string&>();
  const Json& fetched = state_["fetched_at"];
  // A cached or failed catalog counts as stale at any age. Otherwise age decides: with the default
  // interval a list is current at 21600 seconds and stale just after.
  copy["stale"] = state == "cached" || state == "error" ||
                  (fetched.is_number() && t - fetched.get<double>() > state_["refresh_interval"].get<double>());
  return copy;
}

Json GiftCatalog::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_locked();
}

std::optional<Json> GiftCatalog::find(const std::string& gift_id) const {
  std::lock_guard lock(mutex_);
  const auto it = by_id_.find(gift_id);
  if (it == by_id_.end()) return std::nullopt;
  // Returns a copy, so the caller can use the row after the lock is gone.
  return state_["items"][it->second];
}

// Changes with each stored list and each saved picture. A fresh catalog gives "never:0"; a list
// fetched at 1700000000.5 followed by two picture saves gives "1700000000.5:2".
std::string GiftCatalog::version() const {
  std::lock_guard lock(mutex_);
  const Json& fetched = state_["fetched_at"];
  return (fetched.is_number() ? fetched.dump() : std::string("never")) + ":" + state_["image_revision"].dump();
}

Json GiftCatalog::provenance() const {
  std::lock_guard lock(mutex_);
  return state_["provenance"];
}

// Returns the state in memory and leaves a due fetch to a background thread, so reading the
// catalog does not wait for the network.
Json GiftCatalog::ensure() {
  std::lock_guard lock(mutex_);
  const Json& attempted = state_["attempted_at"];
  const Json& fetched = state_["fetched_at"];
  // Counting from the last attempt, not the last success, keeps a failing fetch from being
  // repeated on each read. With neither time known, 0 makes the catalog due.
  const double since = attempted.is_number() ? attempted.get<double>() : fetched.is_number() ? fetched.get<double>() : 0.0;
  const bool due = now() - since >= state_["refresh_interval"].get<double>();
  // Taking the fetch lock here, under the catalog lock, hands it to the new thread: no other
  // fetch can start in between, and a finished one has released it (under the catalog lock).
  if (due && !fetching_.exchange(true)) {
    // Set before the thread starts, so the snapshot returned below already says "loading";
    // begin_attempt takes it back if the attempt comes too soon.
    state_["state"] = "loading";
    state_["error"] = "";
    if (background_.joinable()) background_.join();  // done: it released the fetch lock
    background_ = std::thread([this] {
      // Linux allows 15 characters in a thread name and refuses longer ones, so the 18-character
      // name is cut to "mirvo-catalog-h".
      pthread_setname_np(pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
      // Nothing after the fetch lock's release may take the catalog lock: ensure joins this
      // thread while holding it.
      if (begin_attempt()) run_fetch();
    });
  }
  return snapshot_locked();
}

// Fetches on the calling thread and returns when the attempt is over. If another fetch is running,
// it returns the current snapshot without waiting for that one.
Json GiftCatalog::refresh() {
  if (fetching_.exchange(true)) return snapshot();
  if (begin_attempt()) run_fetch();
  return snapshot();
}

// The caller must already own fetching_. On true the ownership passes on to run_fetch; on false it
// has been released here and no fetch may follow.
bool GiftCatalog::begin_attempt() {
  std::lock_guard lock(mutex_);
  const Json& attempted = state_["attempted_at"];
  if (attempted.is_number() && now() - attempted.get<double>() < options_.min_refresh) {
    // ensure may have announced a fetch that will not happen, so its "loading" is undone.
    if (state_["state"] == "loading") state_["state"] = state_["items"].empty() ? "empty" : "cached";
    fetching_ = false;
    return false;
  }
  state_["state"] = "loading";
  state_["error"] = "";
  // Recorded before the fetch, so that a failed attempt also counts towards min_refresh.
  state_["attempted_at"] = now();
  return true;
}

// Must be entered with fetching_ owned, and releases it on success and on failure. The network
// part runs without mutex_, so lookups keep working on the old list meanwhile.
void GiftCatalog::run_fetch() {
  std::string message;
  try {
    std::shared_ptr<webcast::GiftListClient> client = options_.client_factory();
    const webcast::GiftListProvenance& asked = client->provenance();
    Json provenance = {{"endpoint", asked.endpoint},
                       {"request_region", asked.request_region.empty() ? "unknown" : asked.request_region},
                       {"language", asked.language.empty() ? "unknown" : asked.language},
                       {"authenticated", false},
                       {"region_verified", false},
                       {"room_specific", false}};
    const Json answer = fetch_with_limit(client, options_.fetch_limit);
    ParsedGiftList parsed = parse_gift_list(answer, options_.image_hosts);

    std::lock_guard lock(mutex_);
    // Copied only after the fetch, so an interval or image_revision changed in the meantime is
    // kept. All changes go into the copy: if storing it throws, state_ and its indexes still match
    // each other.
    Json next = state_;
    next["state"] = "ready";
    next["items"] = parsed.rows;
    next["fetched_at"] = now();
    next["error"] = "";
    next["skipped"] = parsed.skipped;
    next["provenance"] = std::move(provenance);
    if (!store_) throw std::runtime_error("the catalog store could not be opened");
    store_->persist(next, &parsed.rows);
    state_ = std::move(next);
    rebuild_indexes();
    fetching_ = false;  // under the catalog lock: whoever sees the new state sees the lock free
    return;
  } catch (const GiftListError& e) {
    // The parser's own message is shown as it is; other failures are named by their class only.
    message = e.what();
  } catch (...) {
    message = "ギフト一覧の取得に失敗しました（" + failure_type(std::current_exception()) + "）。";
  }
  // Leaving the try block released the lock taken inside it, so locking again here cannot
  // deadlock. The items stay as they were, and the old list remains usable beside the error.
  std::lock_guard lock(mutex_);
  state_["state"] = "error";
  state_["error"] = message;
  persist_meta_quietly();
  fetching_ = false;
}

// An invalid value throws CatalogError, while a store failure throws another exception type; the
// settings route relies on this to answer 400 or 503.
Json GiftCatalog::set_interval(const Json& seconds) {
  if (!valid_interval(seconds)) throw CatalogError(kIntervalMessage);
  std::lock_guard lock(mutex_);
  Json next = state_;
  next["refresh_interval"] = seconds.get<std::int64_t>();
  if (!store_) throw std::runtime_error("the catalog store could not be opened");
  store_->persist(next, nullptr);
  // Reached only when the write succeeded, so memory never runs on an interval that was not
  // stored.
  state_["refresh_interval"] = next["refresh_interval"];
  return snapshot_locked();
}

// --- pictures ----------------------------------------------------------------------------------

std::shared_ptr<std::mutex> GiftCatalog::key_lock(const std::string& key) {
  std::lock_guard lock(mutex_);
  // The map keeps the mutex for good, so requests for one key meet on the same object. The caller
  // locks it after mutex_ is released.
  auto& slot = key_locks_[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Callers hold the key's mutex and a slot. Download and save run without mutex_, and if either
// throws, pictures_ and image_revision are unchanged.
std::pair<std::string, std::string> GiftCatalog::fetch_and_save(const std::string& key, const std::string& url) {
  FetchedImage image = fetch_image(url, options_.image_fetch);
  const double fetched_at = now();
  std::string sha = images_.save(key, url, image, fetched_at);
  std::lock_guard lock(mutex_);
  pictures_[key] = {sha, fetched_at};
  state_["image_revision"] = state_["image_revision"].get<std::int64_t>() + 1;
  // Gives the rows and by_url_ the preview address with the new hash.
  rebuild_indexes();
  // Stored at once, so that the catalog's version never repeats an earlier one after a restart.
  persist_meta_quietly();
  return {std::move(sha), std::move(image.content_type)};
}

GiftCatalog::Image GiftCatalog::image(const std::string& key) {
  if (!is_image_key(key)) throw ImageError("InvalidImageKey", "invalid image key");
  std::string url;
  {
    std::lock_guard lock(mutex_);
    // The URL comes from the catalog and not from the request, so only pictures of current gifts
    // can be fetched.
    if (const auto it = by_key_.find(key); it != by_key_.end()) url = it->second;
  }
  if (url.empty() || !image_url_allowed(url, options_.image_hosts)) throw ImageError("UnknownImage", "unknown image");

  const auto fresh = [this](const std::optional<CachedImage>& cached) {
    return cached && now() - cached->modified < options_.image_fresh_for;
  };
  // A fresh copy is served without waiting for anything: a slow fetch of another picture (or of
  // this one) never holds up pictures already on disk.
  auto cached = images_.cached(key);
  if (fresh(cached)) return {cached->path, cached->content_type};

  const auto key_mutex = key_lock(key);
  std::lock_guard key_guard(*key_mutex);
  cached = images_.cached(key);  // another request may have just fetched it
  if (fresh(cached)) return {cached->path, cached->content_type};
  // Taken after the key's mutex, so requests waiting for the same picture do not use up slots.
  Slot slot(slots_);
  try {
    return {images_.folder() / (key + ".bin"), fetch_and_save(key, url).second};
  } catch (const std::exception&) {
    // Whatever went wrong (the peer, the picture files, the catalog's store), a stale picture
    // beats none.
    if (cached) return {cached->path, cached->content_type};
    throw;
  }
}

// Fetches the picture even when the cached copy is fresh. An unknown gift or too early a repeat
// throws CatalogError, while a failed fetch is returned as a result with success false.
Json GiftCatalog::compare_image(const std::string& gift_id) {
  const auto row = find(gift_id);
  if (!row || member(*row, "image_url").get<std::string>().empty()) throw CatalogError(kNoImageUrlMessage);
  {
    std::lock_guard lock(compare_mutex_);
    // The steady clock keeps the gap right when the system time is changed.
    const double t = clock_.steady_seconds();
    const auto last = compared_at_.find(gift_id);
    if (last != compared_at_.end() && t - last->second < options_.compare_gap) throw CatalogError(kCompareTooSoonMessage);
    compared_at_[gift_id] = t;  // a compare that then fails still counts
  }
  const std::string url = (*row)["image_url"].get<std::string>();
  const std::string key = image_key(url);
  const auto key_mutex = key_lock(key);
  std::lock_guard key_guard(*key_mutex);
  Slot slot(slots_);

  // Read under the key's mutex, so no other fetch of this picture can come between the two hashes.
  const auto before = images_.cached_sha256(key);
  const Json before_json = before ? Json(*before) : Json(nullptr);
  try {
    const std::string after = fetch_and_save(key, url).first;
    // changed needs an earlier copy to compare with: on a first fetch before_sha256 is null and
    // changed is false. The gift is looked up again to carry its new preview address, with the old
    // row as fallback if a refresh has dropped it.
    return Json{{"success", true},
                {"before_sha256", before_json},
                {"after_sha256", after},
                {"changed", before.has_value() && *before != after},
                {"compared_at", now()},
                {"japan_ui_verified", false},
                {"gift", find(gift_id).value_or(*row)}};
  } catch (const std::exception&) {
    // Any failure of the fetch or the save is the compare's result, not the route's error.
    return Json{{"success", false},
                {"before_sha256", before_json},
                {"after_sha256", nullptr},
                {"changed", false},
                {"error_type", failure_type(std::current_exception())},
                {"compared_at", now()},
                {"japan_ui_verified", false},
                {"gift", *row}};
  }
}

// A URL outside the catalog is returned unchanged.
std::string GiftCatalog::cached_url(const std::string& url) const {
  std::lock_guard lock(mutex_);
  const auto it = by_url_.find(url);
  return it == by_url_.end() ? url : it->second;
}

}  // namespace fragtide::catalog

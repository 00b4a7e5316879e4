#pragma once
// GiftCatalog: TikTok's list of LIVE gifts kept on disk in the catalog folder, restored at
// start-up, refreshed on demand or when older than a chosen interval, and the cache of the gift
// pictures that its rows point to. One instance per stream service.
//
// Locks, outermost first: a picture key's lock, a picture slot (4), then the pacing gate or the
// picture store's save lock, then the catalog lock. The catalog lock (re-entrant) guards the
// state, the rows, both indexes and the picture bookkeeping; it is held while storing into
// SQLite but never during network or picture file work. The fetch lock lets one list fetch run
// at a time; a second caller gets the current snapshot instead of waiting.
//
// Threads: every public member may be called from any thread (request workers, the receivers'
// threads, event processing under the service's LOCK, the background fetch thread).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "catalog/image_cache.hpp"
#include "catalog/image_fetch.hpp"
#include "catalog/image_url.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "receivers/webcast/gift_list.hpp"

namespace fragtide::catalog {

class CatalogStore;

inline constexpr const char* kIntervalMessage = "更新間隔は300〜86400秒です";
inline constexpr const char* kStoredCatalogMessage = "保存済みギフト情報を読み込めません。更新をお試しください。";
inline constexpr const char* kNoImageUrlMessage = "画像URLを取得できていません";
inline constexpr const char* kCompareTooSoonMessage = "同じ画像の再取得は60秒空けてください";

// A call refused because of its input or timing; what() is the message shown to the creator.
class CatalogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes the client of one gift-list request; may throw (wrong library version).
using GiftListClientFactory = std::function<std::unique_ptr<webcast::GiftListClient>()>;

struct GiftCatalogOptions {
  std::filesystem::path directory;      // the catalog folder (tiktok_catalog)
  GiftListClientFactory client_factory;  // empty: the gift-list client with default settings
  const TimeSource* clock = nullptr;     // empty: the system clock
  double min_refresh = 60;               // seconds between list fetch attempts
  std::chrono::milliseconds fetch_limit{18000};  // one list fetch, all included
  ImageHosts image_hosts = default_image_hosts();
  ImageFetchOptions image_fetch;         // transport, pacing, limits, trust and connection overrides
  std::uintmax_t image_cache_limit = 536870912;
  double image_fresh_for = 604800;       // seconds from the picture file's modification time
  int image_slots = 4;
  double compare_gap = 60;               // seconds between two compares of one gift
};

// The gift-list client of the service: TikTok's hosts and trust settings from the environment.
GiftListClientFactory default_client_factory(const EnvLookup& env);
// Options of the service's catalog over `directory`, settings taken from the environment.
GiftCatalogOptions options_from_environment(std::filesystem::path directory, const EnvLookup& env);

class GiftCatalog {
 public:
  explicit GiftCatalog(GiftCatalogOptions options);
  // Waits for a running background fetch (bounded by the fetch limit).
  ~GiftCatalog();
  GiftCatalog(const GiftCatalog&) = delete;
  GiftCatalog& operator=(const GiftCatalog&) = delete;

  // --- the list ---------------------------------------------------------------------------
  // The catalog state with copies of the rows, plus retry_after and stale.
  Json snapshot() const;
  // A copy of the row whose id is `gift_id`, or nothing. In memory only.
  std::optional<Json> find(const std::string& gift_id) const;
  // Opaque token: fetched_at and image_revision joined by ":".
  std::string version() const;
  Json provenance() const;
  const std::filesystem::path& directory() const { return options_.directory; }

  // Starts a background fetch when one is due and returns the snapshot at once.
  Json ensure();
  // Fetches now unless another fetch runs or the last attempt is too recent; returns the
  // snapshot when done.
  Json refresh();
  // Stores a new refresh interval (300 to 86400, an integer, not a boolean). Throws
  // CatalogError(kIntervalMessage) for another value, and the storage failure when it cannot
  // be stored (the interval then stays as it was).
  Json set_interval(const Json& seconds);

  // --- the pictures -------------------------------------------------------------------------
  struct Image {
    std::filesystem::path path;
    std::string content_type;
  };
  // The picture of a key, cached or fetched now. Throws ImageError: "invalid image key",
  // "unknown image", or the fetch's or save's failure when nothing cached can stand in.
  Image image(const std::string& key);
  // Fetches a gift's picture again and says whether it changed. Throws CatalogError for a gift
  // without picture URL and for a second compare of a gift within compare_gap.
  Json compare_image(const std::string& gift_id);
  // The preview path of the row whose image_url is `url`, else `url` itself.
  std::string cached_url(const std::string& url) const;

 private:
  struct PictureInfo {
    std::string sha256;
    std::optional<double> fetched_at;
  };

  double now() const { return clock_.wall_seconds(); }
  Json snapshot_locked() const;
  void restore();
  void rebuild_indexes();
  void persist_meta_quietly();
  // With the fetch lock held: true when a fetch may start now (marked as an attempt), else
  // false with the fetch lock released.
  bool begin_attempt();
  // Fetches, parses and stores the list, or records the failure; releases the fetch lock.
  void run_fetch();
  std::shared_ptr<std::mutex> key_lock(const std::string& key);
  // Fetches, saves and records a key's picture; returns its SHA-256 and content type.
  std::pair<std::string, std::string> fetch_and_save(const std::string& key, const std::string& url);

  GiftCatalogOptions options_;
  const TimeSource& clock_;
  std::unique_ptr<CatalogStore> store_;  // null when the store could not be opened
  ImageStore images_;

  mutable std::recursive_mutex mutex_;  // the catalog lock
  Json state_;
  std::unordered_map<std::string, std::size_t> by_id_;
  std::unordered_map<std::string, std::string> by_url_;  // image_url -> preview_url
  std::unordered_map<std::string, std::string> by_key_;  // picture key -> image_url (first row)
  std::unordered_map<std::string, PictureInfo> pictures_;  // by key
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> key_locks_;

  // The fetch lock, taken without waiting. A flag rather than a mutex: ensure takes it and the
  // background thread it starts releases it.
  std::atomic<bool> fetching_{false};
  std::thread background_;

  // The gift-list request runs on a helper thread of its own so that a slow server cannot hold
  // a fetch past its overall limit; the helpers are joined when done, at the latest here.
  Json fetch_with_limit(std::shared_ptr<webcast::GiftListClient> client, std::chrono::milliseconds limit);
  struct Request {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex requests_mutex_;
  std::vector<Request> requests_;

  std::counting_semaphore<64> slots_;
  std::mutex compare_mutex_;
  std::map<std::string, double> compared_at_;  // gift id -> steady time of its last compare
};

}  // namespace fragtide::catalog

#pragma once
// The gift picture files in the catalog's `images` folder: key + ".bin" (the bytes as received),
// key + ".json" (content type, SHA-256, fetch time, source URL), and `history/` with the earlier
// versions of pictures that changed, of which the oldest make room when the cache is full. Other programs (the notice window) read key + ".bin"
// directly, so a file in place is always a whole picture: saves write a temporary file and
// rename it over the old one.
//
// Thread-safe: saves are serialised by the store's own lock, so the size check and the writes
// are one step; reads take only the short lock of the metadata memo.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/image_fetch.hpp"

namespace fragtide::catalog {

inline constexpr const char* kCacheFullMessage = "画像保存容量の上限です。既存画像を維持します";

struct CachedImage {
  std::filesystem::path path;  // key + ".bin"
  std::string content_type;    // from the metadata, one of the accepted types
  double modified = 0;         // the ".bin" file's modification time, seconds since the epoch
};

struct ScannedImage {
  std::string key;
  std::string sha256;                // of the cached bytes
  std::optional<double> fetched_at;  // none when the metadata file is missing
};

class ImageStore {
 public:
  // `max_total`: all ".bin" files, history included, plus a new picture, in bytes.
  ImageStore(std::filesystem::path folder, std::uintmax_t max_total = 536870912);

  const std::filesystem::path& folder() const { return folder_; }

  // The cached picture of a key when both its files exist and the metadata names an accepted
  // type; nothing otherwise (unreadable or broken metadata included).
  std::optional<CachedImage> cached(const std::string& key) const;
  // SHA-256 of the key's cached bytes; nothing when there are none or they cannot be read.
  std::optional<std::string> cached_sha256(const std::string& key) const;

  // Stores `image` as the key's picture and returns its SHA-256. Earlier, different bytes are
  // first kept in history/. When the cache would pass its limit, the oldest history files are
  // removed until it fits; when even an empty history would leave too little room, it throws
  // ImageError "CacheFull" (kCacheFullMessage) with nothing written or removed. Throws "OSError"
  // when a file step fails, in which case the earlier picture is put back.
  std::string save(const std::string& key, const std::string& url, const FetchedImage& image, double now);

  // Every picture directly in the folder: its key, the SHA-256 of its bytes and its fetch time
  // (the metadata's, else the file's modification time). Unreadable pictures are left out.
  std::vector<ScannedImage> scan() const;

 private:
  struct HistoryFile {
    std::filesystem::path path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;
  };
  struct Usage {
    std::uintmax_t total = 0;          // every ".bin" file, history included
    std::vector<HistoryFile> history;  // oldest first
  };
  Usage usage() const;
  // Removes the oldest history until `incoming` more bytes fit, or throws CacheFull first.
  void make_room(std::uintmax_t incoming);
  // The content type named by a key's metadata file, read once per version of that file: every
  // request for a cached picture asks, and a stat is far cheaper than reading and parsing.
  std::optional<std::string> content_type(const std::string& key) const;

  struct MetadataMemo {
    std::int64_t modified_ns = 0;
    std::int64_t size = 0;
    std::string content_type;
  };

  std::filesystem::path folder_;
  std::uintmax_t max_total_;
  std::mutex save_mutex_;
  // One entry per key asked for; keys come from the catalog's rows, so the memo stays as small
  // as the catalog.
  mutable std::mutex memo_mutex_;
  mutable std::unordered_map<std::string, MetadataMemo> memo_;
};

}  // namespace fragtide::catalog

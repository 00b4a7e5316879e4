/*
 * Keeps each gift picture on disk as a pair of files and answers lookups from that pair. A lookup
 * needs the metadata first and the bytes second; save() writes them the other way round, so a new
 * key stays invisible to cached() until its metadata is in place. save() first makes room, then
 * copies differing earlier bytes into history, then replaces the pair. Sizes and ages are read
 * from the folder again for each save, so memory holds no record of the stored files beyond the
 * metadata memo.
 */
#include "catalog/image_cache.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "catalog/image_url.hpp"
#include "common/crypto.hpp"
#include "platform/files.hpp"
#include "common/json.hpp"

namespace fragtide::catalog {

namespace fs = std::filesystem;

namespace {

// An empty file gives an empty string, not nothing; only a failed open or a read error gives
// nothing.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// When the file was last written, in nanoseconds since 1970.
std::optional<std::int64_t> modified_ns(const fs::path& path) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
}

std::optional<double> modified_seconds(const fs::path& path) {
  const auto ns = modified_ns(path);
  if (!ns) return std::nullopt;
  // Whole seconds and the remainder are converted apart: 1700000000250000000 ns becomes 1700000000
  // + 0.25.
  return static_cast<double>(*ns / 1000000000) + static_cast<double>(*ns % 1000000000) / 1e9;
}

std::optional<Json> read_metadata(const fs::path& path) {
  const auto text = read_file(path);
  if (!text) return std::nullopt;
  auto meta = parse_json(*text);
  if (!meta || !meta->is_object()) return std::nullopt;
  return meta;
}

}  // namespace

ImageStore::ImageStore(fs::path folder, std::uintmax_t max_total) : folder_(std::move(folder)), max_total_(max_total) {}

std::optional<std::string> ImageStore::content_type(const std::string& key) const {
  const fs::path path = folder_ / (key + ".json");
  std::error_code ec;
  const auto written = modified_ns(path);
  const auto size = fs::file_size(path, ec);
  if (!written || ec) return std::nullopt;
  // The stamp is taken before the file is read. If a save replaces the file in between, the memo
  // holds the new type under the old stamp, which no longer matches, so the next call reads again.
  // Stamping after the read could pin an old type to the new file.
  const MetadataMemo seen{*written, static_cast<std::int64_t>(size), {}};
  {
    std::lock_guard lock(memo_mutex_);
    const auto it = memo_.find(key);
    if (it != memo_.end() && it->second.modified_ns == seen.modified_ns && it->second.size == seen.size) {
      return it->second.content_type;
    }
  }
  // Read and parsed outside the lock, so a slow file does not hold up lookups of other keys. Two
  // threads may both read it, and the later one overwrites the entry. Failures are not remembered
  // and are tried again on the next call.
  const auto meta = read_metadata(path);
  if (!meta) return std::nullopt;
  const Json& type = member(*meta, "content_type");
  if (!type.is_string() || !accepted_image_type(type.get<std::string>())) return std::nullopt;
  std::lock_guard lock(memo_mutex_);
  MetadataMemo& memo = memo_[key];
  memo = seen;
  memo.content_type = type.get<std::string>();
  return memo.content_type;
}

std::optional<CachedImage> ImageStore::cached(const std::string& key) const {
  const auto type = content_type(key);
  if (!type) return std::nullopt;
  const fs::path bin = folder_ / (key + ".bin");
  const auto modified = modified_seconds(bin);
  if (!modified) return std::nullopt;
  return CachedImage{bin, *type, *modified};
}

std::optional<std::string> ImageStore::cached_sha256(const std::string& key) const {
  const auto bytes = read_file(folder_ / (key + ".bin"));
  if (!bytes) return std::nullopt;
  return crypto::sha256_hex(*bytes);
}

// Walks every subfolder for the total, but only files directly in history/ become candidates for
// removal. Metadata files do not count towards the limit.
ImageStore::Usage ImageStore::usage() const {
  Usage usage;
  const fs::path history = folder_ / "history";
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->path().extension() != ".bin" || !it->is_regular_file(entry_ec)) continue;
    const auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    usage.total += size;
    if (it->path().parent_path() != history) continue;
    const auto modified = it->last_write_time(entry_ec);
    if (!entry_ec) usage.history.push_back({it->path(), size, modified});
  }
  std::sort(usage.history.begin(), usage.history.end(), [](const HistoryFile& a, const HistoryFile& b) {
    // The path breaks ties, so files written at the same instant still have a fixed order.
    return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
  });
  return usage;
}

// With a limit of 100, a total of 95 of which history is 30, and 20 incoming, `after` is 115.
// Without history it would be 85, so removal can help: dropping the oldest file of 10 leaves 105,
// and dropping the next of 20 leaves 85, where the loop stops.
void ImageStore::make_room(std::uintmax_t incoming) {
  const Usage usage = this->usage();
  std::uintmax_t after = usage.total + incoming;
  if (after <= max_total_) return;
  std::uintmax_t history_total = 0;
  for (const auto& file : usage.history) history_total += file.size;
  // The current pictures alone leave too little room: keep the history, which could not help.
  if (after - history_total > max_total_) throw ImageError("CacheFull", kCacheFullMessage);
  for (const auto& file : usage.history) {
    if (after <= max_total_) break;
    std::error_code ec;
    // A file that cannot be removed leaves `after` unchanged, so the next oldest is tried, and the
    // check after the loop still refuses the save if too little was freed.
    if (fs::remove(file.path, ec) && !ec) after -= file.size;
  }
  if (after > max_total_) throw ImageError("CacheFull", kCacheFullMessage);
}

std::string ImageStore::save(const std::string& key, const std::string& url, const FetchedImage& image, double now) {
  std::lock_guard lock(save_mutex_);
  try {
    platform::prepare_private_folder(folder_);
    // The current picture counts in full beside the new one, because its bytes may move to history
    // instead of going away.
    make_room(image.body.size());

    const fs::path bin = folder_ / (key + ".bin");
    const std::string sha = crypto::sha256_hex(image.body);
    const auto earlier = read_file(bin);
    if (earlier) {
      const std::string earlier_sha = crypto::sha256_hex(*earlier);
      // Named by content, so bytes that were already kept are not stored twice. The copy's write
      // time is the moment it was replaced, not fetched, and that is the age make_room() goes by.
      const fs::path kept = folder_ / "history" / (earlier_sha + ".bin");
      if (earlier_sha != sha && !fs::exists(kept)) {
        platform::prepare_private_folder(kept.parent_path());
        platform::write_file_atomically(kept, *earlier, platform::kPrivateFile);
      }
    }

    Json meta = Json::object();
    meta["content_type"] = image.content_type;
    meta["sha256"] = sha;
    meta["fetched_at"] = now;
    meta["source_url"] = url;
    meta["japan_ui_verified"] = false;

    platform::write_file_atomically(bin, image.body, platform::kPrivateFile);
    try {
      platform::write_file_atomically(folder_ / (key + ".json"), dump(meta), platform::kPrivateFile);
    } catch (const fs::filesystem_error&) {
      // Bytes and metadata must describe the same picture: put the earlier bytes back.
      std::error_code ignored;
      if (earlier) {
        platform::write_file_atomically(bin, *earlier, platform::kPrivateFile);
      } else {
        fs::remove(bin, ignored);
      }
      throw;
    }
    return sha;
  } catch (const fs::filesystem_error& e) {
    // The rethrow from the metadata step ends up here as well; the "CacheFull" error is no
    // filesystem_error and passes through unchanged.
    throw ImageError("OSError", e.what());
  }
}

std::vector<ScannedImage> ImageStore::scan() const {
  std::vector<ScannedImage> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    // This iterator does not enter history/, and a ".bin" file whose name is not a well-formed key
    // is passed over.
    if (path.extension() != ".bin" || !is_image_key(path.stem().string())) continue;
    const auto bytes = read_file(path);
    if (!bytes) continue;
    ScannedImage image{path.stem().string(), crypto::sha256_hex(*bytes), std::nullopt};
    const fs::path meta_path = folder_ / (image.key + ".json");
    if (fs::exists(meta_path, ec)) {
      const auto meta = read_metadata(meta_path);
      const Json fetched = meta ? member(*meta, "fetched_at") : Json(nullptr);
      // Broken metadata, or metadata without a numeric fetch time, falls back to the picture
      // file's own time.
      image.fetched_at = fetched.is_number() ? std::optional<double>(fetched.get<double>()) : modified_seconds(path);
    }
    found.push_back(std::move(image));
  }
  return found;
}

}  // namespace fragtide::catalog

#pragma once
// The gift-list request: TikTok's public list of LIVE gifts, asked for in Japanese for Japan, for
// the gift catalog. Blocking; it runs on the thread that refreshes the catalog.
#include <memory>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "receivers/webcast/webcast_settings.hpp"

namespace fragtide::webcast {

// What the request asked for, recorded with the catalog.
struct GiftListProvenance {
  std::string endpoint;        // the URL without its query
  std::string request_region;  // the region parameter sent
  std::string language;        // the app-language parameter sent
};

class GiftListClient {
 public:
  explicit GiftListClient(WebcastSettings settings);

  // The decoded answer's object that carries `gifts` (TikTok's `data`), or the whole answer when
  // it has no such object (the catalog then reports the format). Throws LiveClientError of kind
  // `other`: "HTTPStatusError" for a non-200 answer, "InvalidResponse" for one that is not JSON,
  // or the transport failure's name.
  Json fetch();
  const GiftListProvenance& provenance() const { return provenance_; }
  // Nothing stays open between requests; kept so callers can close every client alike.
  void close() {}

 private:
  WebcastSettings settings_;
  GiftListProvenance provenance_;
};

// Makes a gift-list client; refuses (LiveClientError "LibraryVersionMismatch") unless
// `library_version` is the pinned client version.
std::unique_ptr<GiftListClient> make_gift_list_client(const WebcastSettings& settings,
                                                      std::string_view library_version);

}  // namespace fragtide::webcast
